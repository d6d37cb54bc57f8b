// A driver-style object that calls a C library routine the driver may not
// use. The symbol check must reject it.
#include <nt/ndis.h>

extern "C" int printf(const char*, ...);

extern "C" void ForeignSymbolProbe(void)
{
    KIRQL level = KeGetCurrentIrql();
    printf("level %u\n", level);
}
