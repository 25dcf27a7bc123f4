/*
 * The register and stack switch between two tasks, and the first code a new task runs.
 */
#define RAX 80 /* offset of ax in the register frame */
#define CS  136

	.text

/*
 * __switch_to_asm(prev, next): push prev's callee-saved registers, park its stack pointer in
 * prev->thread.sp, take next's, pop next's registers and finish in __switch_to (which returns
 * prev to whoever called __switch_to_asm in next's past: context_switch or ret_from_fork).
 */
	.globl __switch_to_asm
	.type __switch_to_asm, @function
	.p2align 4
__switch_to_asm:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, TASK_threadsp(%rdi)
	movq	TASK_threadsp(%rsi), %rsp

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	jmp	__switch_to
	.size __switch_to_asm, . - __switch_to_asm

/*
 * A new task arrives here with prev in rax and its register frame at rsp. A kernel thread
 * (bx set) calls fn(r12); if fn returns after setting up a user context it leaves to user mode
 * with result 0, otherwise the thread exits with fn's result.
 */
	.globl ret_from_fork
	.type ret_from_fork, @function
	.p2align 4
ret_from_fork:
	movq	%rax, %rdi
	call	schedule_tail
	testq	%rbx, %rbx
	jnz	1f
2:
	cli
	movq	%rsp, %rdi
	call	prepare_exit_to_usermode
	jmp	swapgs_restore_regs_and_return_to_usermode
1:
	movq	%r12, %rdi
	call	*%rbx
	testq	$3, CS(%rsp)
	jz	3f
	movq	$0, RAX(%rsp)
	jmp	2b
3:
	movq	%rax, %rdi
	call	do_exit
	ud2
	.size ret_from_fork, . - ret_from_fork
