/* Linker-script symbols that bound the image's sections. */
#pragma once

extern "C" {
extern char _text[], _stext[], _etext[], _sdata[], _edata[], _end[];
extern char __init_begin[], __init_end[], _sinittext[], _einittext[];
extern char __bss_start[], __bss_stop[], __brk_base[], __brk_limit[];
extern char __start_rodata[], __end_rodata[];
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
}
