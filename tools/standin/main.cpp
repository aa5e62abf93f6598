// ostvald-standin: the stand-in web service as a program, for trying the companion by hand.
// It prints its origin (and the certificate to trust), then serves until Ctrl+C.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standin/standin_service.h"
#include "support/sync_tls.h"

namespace {

// Turns command-line flags into options for a local web service, runs it, and stops it on a
// signal. Flags are parsed first, then a certificate is written if one was asked for, the stop
// signals are blocked, and only then is the service built and started. What depends on a running
// service, the default installer address and the requested failures, is handed over after the
// start and before the origin is printed. The exit status is 2 for bad usage, 1 when the
// certificate or the start fails, and 0 after a signal.
constexpr std::string_view kUsage = R"(usage: ostvald-standin [flags]
  -tls-dir DIR        make a self-signed certificate in DIR and serve HTTPS (trust DIR/cert.pem)
  -cert FILE -key FILE  serve HTTPS with this certificate and key
  -port N            listen on this port of 127.0.0.1 (default: one the system chooses)
  -approve-after N    answer N token polls "pending" before approving a sign-in (default 1)
  -access-ttl S       access token lifetime in seconds (default 900)
  -journal FILE       append every upload received as one JSON line
  -enrolled-uid UID   the account has this game UID enrolled from the start (for the demo)
  -rank R             the officer's alliance rank (default R4); -admin makes it an admin
  -server S -tag T -name N  the game account enrolment accepts (default 1234, OSV, Officer)
  -fail PATH=STATUS   answer the next request to PATH with STATUS (may be repeated)
  -latest-version V   the release /api/companion/latest announces (default 0.2.0-beta.29)
  -latest-download URL  its download address (default none)
  -latest-windows URL   its Windows installer's address (default: this service's
                      /download/QUORVAN-Companion-<version>-win64-setup.exe)
Without -tls-dir or -cert it serves plain HTTP.
)";

int Usage() {
  // fputs needs a terminating null, which a string_view does not promise in general; it holds here
  // because kUsage views a whole string literal.
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using ostvald::standin::Options;
  Options options;
  std::string tls_dir;
  // Path and status pairs wait here in command-line order, because the service that takes them
  // does not exist during parsing.
  std::vector<std::pair<std::string, int>> failures;
  bool windows_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool has_value = i + 1 < argc;
    // Advances i, so the loop's own ++i then steps past the value. Call it at most once per flag,
    // and only when has_value is true.
    auto value = [&]() -> std::string { return argv[++i]; };
    // Tested before has_value because it takes no value, so it may be the last argument. Any other
    // flag in last place ends in the usage text.
    if (flag == "-admin") {
      options.account.admin = true;
    } else if (!has_value) {
      return Usage();
    } else if (flag == "-tls-dir") {
      tls_dir = value();
    } else if (flag == "-cert") {
      options.cert_file = value();
    } else if (flag == "-key") {
      options.key_file = value();
    } else if (flag == "-port") {
      options.port = std::atoi(value().c_str());
    } else if (flag == "-approve-after") {
      options.approve_after_polls = std::atoi(value().c_str());
    } else if (flag == "-access-ttl") {
      options.access_ttl = std::atoll(value().c_str());
    } else if (flag == "-enrolled-uid") {
      options.enrolled_uid = value();
    } else if (flag == "-journal") {
      options.journal_path = value();
    } else if (flag == "-rank") {
      options.account.rank = value();
    } else if (flag == "-server") {
      options.account.server = value();
    } else if (flag == "-tag") {
      options.account.alliance_tag = value();
    } else if (flag == "-name") {
      options.account.game_name = value();
    } else if (flag == "-latest-version") {
      options.latest.version = value();
    } else if (flag == "-latest-download") {
      options.latest.download_url = value();
    } else if (flag == "-latest-windows") {
      options.latest.windows_x64 = value();
      windows_given = true;
    } else if (flag == "-fail") {
      const std::string plan = value();
      // Splits at the last '=', so the path may contain one itself: "/a?x=1=503" gives path
      // "/a?x=1" and status 503.
      const size_t eq = plan.rfind('=');
      if (eq == std::string::npos) return Usage();
      failures.emplace_back(plan.substr(0, eq), std::atoi(plan.c_str() + eq + 1));
    } else {
      return Usage();
    }
  }
  // Runs after all flags are read, so the generated pair replaces any -cert and -key values
  // wherever they stood on the command line.
  if (!tls_dir.empty()) {
    auto cert = ostvald::testsupport::WriteSelfSignedCert(tls_dir);
    if (!cert) {
      std::fprintf(stderr, "ostvald-standin: %s\n", cert.error().text().c_str());
      return 1;
    }
    options.cert_file = cert->cert_file.string();
    options.key_file = cert->key_file.string();
  }

  // Ctrl+C and SIGTERM are taken with sigwait, so block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask. If one were left with SIGINT unblocked, the signal's default
  // action would end the process before Stop could run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ostvald::standin::Service service(options);
  if (auto ok = service.Start(); !ok) {
    std::fprintf(stderr, "ostvald-standin: %s\n", ok.error().text().c_str());
    return 1;
  }
  // A release names its Windows installer as the packaging script names it; its address is
  // only known once the service listens.
  if (!windows_given) {
    // With version 1.0.0 the address is the origin followed by a path ending in
    // "-1.0.0-win64-setup.exe". The service was built before this value existed, so SetLatest
    // passes it on.
    options.latest.windows_x64 =
        service.Origin() + "/download/QUORVAN-Companion-" + options.latest.version + "-win64-setup.exe";
    service.SetLatest(options.latest);
  }
  for (const auto& [path, status] : failures)
    service.Inject(path, status, "{\"error\":\"failure requested by -fail\"}");
  std::printf("listening on %s\n", service.Origin().c_str());
  if (!options.cert_file.empty()) std::printf("trust certificate %s\n", options.cert_file.c_str());
  // Output to a pipe or file is buffered in full, so without the flush a reader waiting for the
  // origin would see nothing while sigwait blocks.
  std::fflush(stdout);

  int received = 0;
  // Holds the main thread until either signal arrives; both lead to the same shutdown, so the
  // number received is not looked at.
  sigwait(&signals, &received);
  service.Stop();
  return 0;
}
