// The kernel headers of the toolchain's ddk folder, for C++: its intrinsics
// header already defines the two bit-test functions wdm.h defines again.
#pragma once

#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
