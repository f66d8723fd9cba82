// The simulated board's process entry (options, host side, chip process).
#include <cstdio>
int main() { std::puts("emberlyn: board not built yet"); return 1; }
