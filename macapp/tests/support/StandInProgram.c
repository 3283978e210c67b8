/* A Windows program that stands in for the maker's software in tests: it
 * prints one line and exits. */
#include <stdio.h>

int main(void)
{
    puts("Stand-in for a Haltech program");
    return 0;
}
