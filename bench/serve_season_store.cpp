// The companion on a season store, for measuring the page in a browser
// (bench/season_page_bench.sh): prints "url http://127.0.0.1:PORT/" once it listens, then
// serves until its standard input closes or it is terminated.
//
//   serve_season_store DB
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "season_companion.h"

int main(int argc, char** argv) {
  using namespace ostvald;
  if (argc < 2) {
    std::fprintf(stderr, "usage: serve_season_store DB\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the threads started below inherit the mask
  auto companion = bench::StartSeasonCompanion(argv[1]);
  if (!companion) {
    std::fprintf(stderr, "serve_season_store: the companion did not start\n");
    return 1;
  }
  std::jthread serving([&] { (void)companion->app->Serve(); });
  std::printf("url http://127.0.0.1:%d/\n", companion->port);
  std::fflush(stdout);
  std::jthread input([] {
    while (std::fgetc(stdin) != EOF) {
    }
    kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stop, &signal);
  companion->app->Shutdown();
  serving.join();
  input.detach();
  std::filesystem::remove_all(companion->root);
  return 0;
}
