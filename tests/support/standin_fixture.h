// A test fixture: the stand-in web service over HTTPS with a fresh self-signed certificate,
// and a client that trusts exactly that certificate.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "standin/standin_service.h"
#include "support/sync_tls.h"
#include "syncclient/client.h"

namespace ostvald::syncclient {

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostvald-sync-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto cert = testsupport::WriteSelfSignedCert(dir_);
    ASSERT_TRUE(cert) << cert.error().text();
    cert_ = *cert;
    options_.cert_file = cert_.cert_file.string();
    options_.key_file = cert_.key_file.string();
  }
  void TearDown() override {
    if (service_) service_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the service with options_ (change them first) and builds client_.
  void StartService() {
    service_ = std::make_unique<standin::Service>(options_);
    auto started = service_->Start();
    ASSERT_TRUE(started) << started.error().text();
    ClientOptions copts;
    copts.ca_bundle = cert_.cert_file.string();
    client_ = std::make_unique<Client>(Client::New(service_->Origin() + "//", copts));
  }

  // Signs in through the device flow and returns the token result.
  TokenResult SignIn() {
    const auto ctx = base::Context::Background();
    auto login = client_->StartDeviceLogin(ctx);
    EXPECT_TRUE(login) << (login ? "" : login.error().text());
    for (int i = 0; i < 10; ++i) {
      auto token = client_->PollDeviceToken(ctx, login->device_code);
      EXPECT_TRUE(token) << (token ? "" : token.error().text());
      if (token && token->status == "authorized") return *token;
    }
    ADD_FAILURE() << "device login never approved";
    return {};
  }

  std::filesystem::path dir_;
  testsupport::SelfSignedCert cert_;
  standin::Options options_;
  std::unique_ptr<standin::Service> service_;
  std::unique_ptr<Client> client_;
};

}  // namespace ostvald::syncclient
