// SPDX-License-Identifier: ISC
// The least a program can do: what pwfile's start-up cost is measured
// against.
int main()
{
    return 0;
}
