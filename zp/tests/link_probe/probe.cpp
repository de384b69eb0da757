// A program that links the runtime but names none of its functions: its operator new must still
// be the NH heap's. The references below are weak, so they pull nothing out of the archive
// themselves; they only see what the link brought in.
#include <cstdio>

extern "C" const int zp_nh_link_anchor __attribute__((weak));
bool nhIsHeapBlock(const void* p) __attribute__((weak));

int main() {
    if (&zp_nh_link_anchor == nullptr) {
        puts("the heap's operator new was left out of the link");
        return 2;
    }
    int* p = new int(7);
    bool ours = nhIsHeapBlock != nullptr && nhIsHeapBlock(p);
    delete p;
    if (!ours) {
        puts("operator new did not allocate from the NH heap");
        return 3;
    }
    return 0;
}
