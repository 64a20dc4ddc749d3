/*
 * Tests Error's value semantics: an empty Error is success with empty text, equality compares
 * identity rather than text, typed payloads are found with As, and Result unpacks through
 * structured bindings.
 */
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

namespace varndb {
namespace {

// A typed payload with a field of its own, which lets As<StatusError> recover the code 412 from
// the error.
struct StatusError : ErrorDetail {
  explicit StatusError(int c) : code(c) {}
  std::string Text() const override { return fmt::format("status {}", code); }
  int code;
};

TEST(ErrorTest, EmptyIsSuccessAndTextIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(ok, Error());
}

TEST(ErrorTest, IdentityNotText) {
  const Error fixed = Error::New("not supported");
  Error copy = fixed;
  EXPECT_TRUE(copy == fixed);
  // Same text from a separate New call gives a different shared payload, so == is false.
  EXPECT_FALSE(Error::New("not supported") == fixed);
  EXPECT_EQ(Errorf("{} {}%", "a", 5).Text(), "a 5%");
  EXPECT_EQ(fmt::format("wrapped: {}", fixed), "wrapped: not supported");
}

TEST(ErrorTest, TypedErrorsAreRecognised) {
  Error e = Error::Make<StatusError>(412);
  ASSERT_NE(e.As<StatusError>(), nullptr);
  EXPECT_EQ(e.As<StatusError>()->code, 412);
  EXPECT_EQ(e.Text(), "status 412");
  EXPECT_EQ(Error::New("x").As<StatusError>(), nullptr);
  EXPECT_EQ(Error().As<StatusError>(), nullptr);
}

TEST(ErrorTest, ResultWorksWithStructuredBindings) {
  auto make = [](bool fail) -> Result<int> {
    if (fail) return {0, Error::New("boom")};
    return {7, {}};
  };
  auto [v, err] = make(false);
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(err);
  auto [v2, err2] = make(true);
  EXPECT_TRUE(err2);
}

}  // namespace
}  // namespace varndb
