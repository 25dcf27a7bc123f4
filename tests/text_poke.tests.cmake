# Static keys and text writes on read-only kernel text, through the private writable alias.
quarn_ktest(text_poke_ro SUITES text_poke_ro)
