// A stand-in for the game client in the Windows platform tests: built as "Ostvald.exe", it
// runs until its standard input is closed (or 60 seconds pass), so that a test can hold it
// open while it checks the process list.
#include <windows.h>

int main() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64];
  DWORD got = 0;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (GetTickCount64() < deadline && ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  return 0;
}
