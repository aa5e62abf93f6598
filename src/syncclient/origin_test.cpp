/*
 * Checks which web-service origins are accepted, first through CheckServiceOrigin alone and then
 * through a Client built on a refused one, whose Refresh has to return the origin error and not a
 * transport error.
 */
#include <gtest/gtest.h>

#include "syncclient/client.h"

namespace ostvald::syncclient {
namespace {

TEST(ServiceOriginTest, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.quorvan.invalid", true},
      {"HTTPS://service.example:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://localhost:9000", true},
      {"http://[::1]:9000", true},
      {"http://service.example", false},
      {"http://10.0.0.5:8080", false},
      {"http://127.0.0.1.attacker.example", false},
      {"http://localhost.example", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    auto st = CheckServiceOrigin(c.origin);
    EXPECT_EQ(st.has_value(), c.allowed) << c.origin;
    if (!st) {
      EXPECT_NE(st.error().text().find("QUORVAN_API_ORIGIN"), std::string::npos) << st.error().text();
    }
  }
}

TEST(ServiceOriginTest, RefusedOriginSendsNothing) {
  // Port 9 on a documentation address: were anything sent, the error would be a transport one.
  Client client = Client::New("http://192.0.2.1:9/");
  auto r = client.Refresh(base::Context::Background(), "refresh-secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "POST http://192.0.2.1:9/api/companion/token/refresh: web-service origin \"http://192.0.2.1:9\" "
            "(QUORVAN_API_ORIGIN, or the build setting OSTVALD_API_ORIGIN) is plain http to a host other than this "
            "machine: the sign-in tokens would travel in clear text; use https");
}

}  // namespace
}  // namespace ostvald::syncclient
