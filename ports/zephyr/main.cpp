// The firmware's Zephyr main.
extern "C" int emberlyn_main(void);

extern "C" int main(void) { return emberlyn_main(); }
