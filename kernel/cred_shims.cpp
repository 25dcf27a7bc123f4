/*
 * Stand-ins for the exec code's dumpability policy, replaced at link time by its owner.
 */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>
#include <quarn/pending_proc.h>

