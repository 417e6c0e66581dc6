# Flags every target shares. The coefficient numerics depend on each
# rounding point: no contraction into fused multiply-adds, no fast-math, and
# on 32-bit x86 SSE2 arithmetic instead of the x87's extended precision.
add_compile_options(-Wall -Wextra -ffp-contract=off)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    add_compile_options(-msse2 -mfpmath=sse)
endif()
if(WIN32)
    # Windows programs carry their runtime: they run under Wine and on a
    # user's machine without mingw's DLLs.
    add_link_options(-static)
endif()
