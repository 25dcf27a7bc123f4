/* Timer-queue insertion and removal over a cached red-black tree. */
#include <quarn/kernel.h>
#include <quarn/timerqueue.h>

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	struct rb_node **p = &head->rb_root.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	/* Adding a node that is already queued is the caller's error. */
	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

	while (*p) {
		struct timerqueue_node *ptr;

		parent = *p;
		ptr = rb_entry(parent, struct timerqueue_node, node);
		if (node->expires < ptr->expires) {
			p = &(*p)->rb_left;
		} else {
			p = &(*p)->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));

	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	struct rb_node *next;

	if (!node)
		return nullptr;
	next = rb_next(&node->node);
	return rb_entry_safe(next, struct timerqueue_node, node);
}
