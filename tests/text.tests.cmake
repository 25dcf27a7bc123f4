# Text helpers: option matching, hex dumps and sequence buffers, string helpers, UUIDs, dynamic
# debug, reference counts, lock-and-count words and the small library helpers.
quarn_ktest(text SUITES parser,hexdump,seq_buf,string_helpers,uuid,dyndbg,refcount,lockref,lib_helpers)
# Dynamic debug's boot options: dyndbg=, <module>.dyndbg= and the deprecated ddebug_query=.
quarn_ktest(dyndbg_boot SUITES dyndbg_boot
  APPEND "dynamic_debug.verbose=1 dyndbg=\"func dyndbg_boot_site +p\" dyndbg_test.dyndbg=+mf ddebug_query=\"func dyndbg_boot_q +p\" nosuchmod.dyndbg"
  ARGS --expect "ddebug_query param name is deprecated, change it to dyndbg"
       --expect "1 changes by ddebug_query"
       --expect "dynamic_debug:ddebug_dyndbg_boot_param_cb: dyndbg=\"func dyndbg_boot_site +p\""
       --expect "dynamic_debug:vpr_info_dq: parsed: func=\"dyndbg_boot_site\" file=\"\" module=\"\" format=\"\" lineno=0-0"
       --reject "Unknown parameter")
