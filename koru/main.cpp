// koru, the session manager: sessions 1-9 running nima, and the shared block.
#include "koru/start.h"

int main(int argc, char** argv) { koru::Start_Up(argc, argv); }
