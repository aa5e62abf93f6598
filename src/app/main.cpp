/*
 * Hands the arguments without the program name to RunMain, whose result becomes the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ostvald::app::RunMain(args, std::cout, std::cerr);
}
