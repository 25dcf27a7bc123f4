/* The generic interval tree of interval_tree_node records: closed intervals over unsigned long. */
#pragma once
#include <quarn/rbtree.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start;          /* first value of the interval */
	unsigned long last;           /* last value, inclusive */
	unsigned long __subtree_last; /* largest last in this subtree */
};

void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root);
/* The overlapping node with the smallest start (leftmost among equal starts), or null. */
struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last);
/* The next overlapping node in tree order after node, or null. */
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last);
