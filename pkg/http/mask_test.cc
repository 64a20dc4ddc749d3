#include "pkg/http/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/http/client.h"
#include "testing/fakes/proxy.h"

namespace varndb::http {
namespace {

TEST(MaskTest, PasswordInATextIsMaskedAlsoDecodedAndCutShort) {
  const std::string proxy = "http://u:ge%23heim@h:1";
  EXPECT_EQ(MaskPasswordIn("in '//u:ge%23heim@h:1' and 'u:ge#heim@h'", proxy),
            "in '//u:***@h:1' and 'u:***@h'");
  EXPECT_EQ(MaskPasswordIn("cut short 'http://u:ge%2", proxy), "cut short 'http://u:***");
  // Only where the text quotes it: after a ":".
  EXPECT_EQ(MaskPasswordIn("port 1", "http://u:1@h:2"), "port 1");
  EXPECT_EQ(MaskPasswordIn("any text", "http://h:1"), "any text");
}

// libcurl's error texts for proxy values it cannot use quote the value as it
// was given; the transport's error shows it masked only.
TEST(MaskTest, TransportErrorsNeverShowTheProxyPassword) {
  const std::string pw = "Zq9vXw8Yt";
  const std::vector<std::string> proxies = {
      "//u:" + pw + "@127.0.0.1:1",
      "http://u:" + pw + "@:1",
      "ftp://u:" + pw + "@127.0.0.1:1",
      "http://u:" + pw + "@127.0.0.1:1",
      "http://u:" + pw + "@[::1:1",
      // Long enough that libcurl cuts its text short inside the password.
      "ftp://" + std::string(213, 'u') + ":" + pw + "@127.0.0.1:1",
      "ftp://" + std::string(216, 'u') + ":" + pw + "@127.0.0.1:1",
  };
  for (const std::string& proxy : proxies) {
    Options o;
    o.proxy = proxy;
    o.connectTimeout = std::chrono::seconds(2);
    auto [res, err] = Client(o).Get("https://127.0.0.1:1/x");
    ASSERT_TRUE(err) << proxy;
    EXPECT_EQ(fakes::SecretPieceIn(err.Text(), pw), "") << err.Text();
  }
}

}  // namespace
}  // namespace varndb::http
