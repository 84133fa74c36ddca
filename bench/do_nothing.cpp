// The floor of the benchmark: a static program that does nothing, so its
// run time is the cost of starting and ending a process.
int main()
{
    return 0;
}
