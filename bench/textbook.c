/* The program as it is first written: scanf and printf, nothing checked. */
#include <stdio.h>

int main(void)
{
    int n;
    scanf("%d", &n);
    if (n > 0)
        fputs("Error: It is positive\n", stderr);
    else
        fputs("Error: It is negative\n", stderr);
    printf("Hello, World %-10d\n", n);
    return 0;
}
