/* The benchmark's reference for what a program of this kind costs: the same
 * job in C with stdio, linked statically as the release is, so that its run
 * time is a process start, the C library's start-up, two files and the
 * arithmetic, and nothing of C++. It checks nothing: it is a yardstick, not
 * the program. */
#include <stdio.h>

int main(void)
{
    long long v[6] = {0};
    FILE *in = fopen("input.txt", "r");
    FILE *out = fopen("output.txt", "w");
    if (!in || !out || fscanf(in, "%lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3],
                              &v[4], &v[5]) != 6)
        return 1;
    long long t = (v[0] + v[3]) * 3600 + (v[1] + v[4]) * 60 + v[2] + v[5];
    long long d = t / 86400, g = t % 86400 / 3600, h = t % 3600 / 60, s = t % 60;
    fprintf(out, "%lld %lld %lld %lld\n", d, g, h, s);
    return fclose(out) != 0;
}
