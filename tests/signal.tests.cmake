# Signals: pending queues, masks, actions and sending; siginfo conversions and sigreturn frames.
quarn_ktest(signal SUITES signal_state,signal_frames)
# The same with list debugging, lock assertions and slab poisoning.
quarn_debug_ktest(signal SUITES signal_state,signal_frames,posix_timers TIMEOUT 180
  ARGS --reject "lock not held" --reject "list_add corruption" --reject "list_add double add"
       --reject "list_del corruption" --reject "BUG" --reject "invalid opcode")
