/* epoll: readiness of many files collected through one descriptor. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/poll.h>
#include <quarn/eventpoll.h>

void eventpoll_release_file(struct file *) {}
bool is_file_epoll(struct file *) { return false; }
