# Events and locks: select/poll/epoll, eventfd, signalfd, timerfd, file locks and leases,
# file-system notification, run as user-space cases on two CPUs. Deferred: quarn_utest comes
# from user.tests.cmake, which sorts after this file.
cmake_language(DEFER CALL quarn_utest poll SMP 2
  APPEND "utest=poll_basic,epoll_basic,evfd_basic,lock_basic,notify_basic")
