# Page initialisation switches, page poisoning and free-list shuffling, under the command lines
# that change them.
quarn_ktest(page_init SUITES page_init)
quarn_ktest(page_init_no_alloc_init SUITES page_init APPEND "init_on_alloc=0")
quarn_ktest(page_init_poison SUITES page_init APPEND "page_poison=1 init_on_free=1 init_on_alloc=0"
  ARGS --expect "mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over init_on_free")
quarn_ktest(page_init_free_init SUITES page_init APPEND "init_on_free=1 init_on_alloc=0")
quarn_ktest(page_init_shuffled SUITES page_init,page_alloc,zone APPEND "page_alloc.shuffle=1")
quarn_ktest(page_init_shuffle_off SUITES page_init_shuffle_off
  APPEND "page_alloc.shuffle=1 page_alloc.shuffle=0 page_alloc.shuffle=1")
