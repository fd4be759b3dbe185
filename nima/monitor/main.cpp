// nima: the keyboard monitor program of every session koru starts.
#include "nima/monitor/monitor.h"

int main(int argc, char** argv) { return nima::monitor::Nima_Main(argc, argv); }
