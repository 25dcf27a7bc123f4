/* The generic interval tree instance over interval_tree_node. */
#include <quarn/interval_tree.h>
#include <quarn/interval_tree_generic.h>

#define START(node) ((node)->start)
#define LAST(node)  ((node)->last)

INTERVAL_TREE_DEFINE(struct interval_tree_node, rb, unsigned long, __subtree_last, START, LAST, ,
		     interval_tree)
