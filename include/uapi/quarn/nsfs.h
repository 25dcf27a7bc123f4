/* Requests on namespace files (the files behind /proc/<pid>/ns/<kind>). */
#pragma once

#define NSIO 0xb7
/* A descriptor of the user namespace that owns the namespace. */
#define NS_GET_USERNS 0xb701
/* A descriptor of the parent namespace (PID and user namespaces only). */
#define NS_GET_PARENT 0xb702
/* The namespace's kind as its clone flag. */
#define NS_GET_NSTYPE 0xb703
/* The owner of a user namespace, as a user ID of the caller's namespace. */
#define NS_GET_OWNER_UID 0xb704
