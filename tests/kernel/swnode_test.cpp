/* Device properties, firmware-node dispatch and software nodes. */
#include <quarn/ktest.h>
#include <quarn/property.h>
#include <quarn/device.h>
#include <quarn/platform_device.h>
#include <quarn/kernfs.h>
#include <quarn/string.h>
#include <quarn/err.h>

static const u32 three_u32[] = { 10, 20, 30 };
static const char *const two_strings[] = { "alpha", "beta" };
static const char *const no_strings[] = { nullptr };
static const u8 mac_multicast[] = { 0x01, 0x22, 0x33, 0x44, 0x55, 0x66 };
static const u8 mac_zero[] = { 0, 0, 0, 0, 0, 0 };
static const u8 mac_good[] = { 0x02, 0x22, 0x33, 0x44, 0x55, 0x66 };

static const struct property_entry test_props[] = {
	PROPERTY_ENTRY_U32_ARRAY("vals", three_u32),
	PROPERTY_ENTRY_U32("one", 7),
	PROPERTY_ENTRY_U32("nargs", 2),
	PROPERTY_ENTRY_STRING("label", "lone"),
	PROPERTY_ENTRY_STRING_ARRAY("names", two_strings),
	PROPERTY_ENTRY_U8_ARRAY("mac-address", mac_multicast),
	PROPERTY_ENTRY_U8_ARRAY("local-mac-address", mac_zero),
	PROPERTY_ENTRY_U8_ARRAY("address", mac_good),
	PROPERTY_ENTRY_STRING("phy-mode", "RGMII-ID"),
	{},
};

static const struct software_node sw_parent = { .name = "ktest-swparent" };
static const struct software_node sw_target = { .name = "ktest-swtarget" };
static const struct software_node_ref_args sw_refs[] = {
	{ .node = &sw_target, .nargs = 2, .args = { 4, 5 } },
	{ .node = &sw_target, .nargs = 9, .args = {} },
};
static const struct software_node_reference sw_references[] = {
	{ .name = "link", .nrefs = 2, .refs = sw_refs },
	{},
};
static const struct software_node sw_child_a = { .name = "a", .parent = &sw_parent, .properties = test_props,
						 .references = sw_references };
static const struct property_entry empty_props[] = {
	PROPERTY_ENTRY_STRING_ARRAY_LEN("empty-names", no_strings, 0),
	{},
};
static const struct software_node sw_child_b = { .name = "b", .parent = &sw_parent, .properties = empty_props };
static const struct software_node sw_child_anon = { .name = nullptr, .parent = &sw_parent };

static void swnode_register_and_name(struct ktest *t)
{
	KASSERT_EQ(t, software_node_register(&sw_parent), 0);
	KEXPECT_EQ(t, software_node_register(&sw_parent), -EEXIST);
	/* A child whose parent is not registered. */
	static const struct software_node orphan_parent = { .name = "ktest-orphan-parent" };
	static const struct software_node orphan = { .name = "orphan", .parent = &orphan_parent };
	KEXPECT_EQ(t, software_node_register(&orphan), -EINVAL);

	KASSERT_EQ(t, software_node_register(&sw_child_a), 0);
	KASSERT_EQ(t, software_node_register(&sw_child_b), 0);
	KASSERT_EQ(t, software_node_register(&sw_child_anon), 0);
	struct fwnode_handle *parent = software_node_fwnode(&sw_parent);
	KASSERT_TRUE(t, parent != nullptr);
	KEXPECT_TRUE(t, is_software_node(parent));
	KEXPECT_EQ(t, to_software_node(parent), &sw_parent);

	/* The third child without a name is node2; children walk in registration order. */
	struct fwnode_handle *anon = fwnode_get_named_child_node(parent, "node2");
	KASSERT_TRUE(t, anon != nullptr);
	KEXPECT_EQ(t, to_software_node(anon), &sw_child_anon);
	struct fwnode_handle *parent_again = fwnode_get_parent(anon);
	KEXPECT_EQ(t, parent_again, parent);
	fwnode_handle_put(parent_again);
	fwnode_handle_put(anon);
	const struct software_node *seen[4] = {};
	int n = 0;
	for (struct fwnode_handle *c = fwnode_get_next_child_node(parent, nullptr); c;
	     c = fwnode_get_next_child_node(parent, c))
		if (n < 4)
			seen[n++] = to_software_node(c);
	KEXPECT_EQ(t, n, 3);
	KEXPECT_EQ(t, seen[0], &sw_child_a);
	KEXPECT_EQ(t, seen[2], &sw_child_anon);

	/* Found by name under its parent, with a reference. */
	const struct software_node *found = software_node_find_by_name(&sw_parent, "b");
	KEXPECT_EQ(t, found, &sw_child_b);
	if (found)
		fwnode_handle_put(software_node_fwnode(found));
	KEXPECT_EQ(t, software_node_find_by_name(nullptr, "b"), (const struct software_node *)nullptr);

	static const struct software_node *const order[] = { &sw_child_anon, &sw_child_b, &sw_child_a, &sw_parent };
	for (const struct software_node *node : order)
		fwnode_remove_software_node(software_node_fwnode(node));
	KEXPECT_EQ(t, software_node_fwnode(&sw_parent), (struct fwnode_handle *)nullptr);
}

static void swnode_register_nodes_all_or_nothing(struct ktest *t)
{
	static const struct software_node missing = { .name = "ktest-missing" };
	static const struct software_node table[] = {
		{ .name = "ktest-t0" },
		{ .name = "ktest-t1" },
		{ .name = "ktest-t2", .parent = &missing },
		{},
	};
	KEXPECT_EQ(t, software_node_register_nodes(table), -EINVAL);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, software_node_fwnode(&table[i]), (struct fwnode_handle *)nullptr);
}

static void swnode_property_reads(struct ktest *t)
{
	KASSERT_EQ(t, software_node_register(&sw_parent), 0);
	KASSERT_EQ(t, software_node_register(&sw_target), 0);
	KASSERT_EQ(t, software_node_register(&sw_child_a), 0);
	struct fwnode_handle *fw = software_node_fwnode(&sw_child_a);
	KASSERT_TRUE(t, fw != nullptr);

	u32 buf[4] = {};
	KEXPECT_EQ(t, fwnode_property_read_u32_array(fw, "vals", nullptr, 0), 3);
	KEXPECT_EQ(t, fwnode_property_read_u32_array(fw, "vals", buf, 4), -EOVERFLOW);
	KEXPECT_EQ(t, fwnode_property_read_u32_array(fw, "vals", buf, 2), 0);
	KEXPECT_EQ(t, buf[1], 20U);
	KEXPECT_EQ(t, fwnode_property_read_u32(fw, "one", &buf[0]), 0);
	KEXPECT_EQ(t, buf[0], 7U);
	KEXPECT_EQ(t, fwnode_property_read_u32(fw, "absent", &buf[0]), -EINVAL);
	KEXPECT_EQ(t, fwnode_property_read_int_array(fw, "vals", 3, buf, 1), -ENXIO);
	KEXPECT_TRUE(t, fwnode_property_present(fw, "label"));
	KEXPECT_FALSE(t, fwnode_property_present(fw, "absent"));

	const char *strs[3] = {};
	KEXPECT_EQ(t, fwnode_property_read_string_array(fw, "label", nullptr, 0), 1);
	KEXPECT_EQ(t, fwnode_property_read_string_array(fw, "names", nullptr, 0), 2);
	KEXPECT_EQ(t, fwnode_property_read_string_array(fw, "names", strs, 3), 2);
	KEXPECT_STREQ(t, strs[1], "beta");
	KEXPECT_EQ(t, fwnode_property_read_string(fw, "label", &strs[0]), 0);
	KEXPECT_STREQ(t, strs[0], "lone");
	KEXPECT_EQ(t, fwnode_property_match_string(fw, "names", "beta"), 1);
	KEXPECT_EQ(t, fwnode_property_match_string(fw, "names", "gamma"), -ENODATA);
	KASSERT_EQ(t, software_node_register(&sw_child_b), 0);
	KEXPECT_EQ(t, fwnode_property_match_string(software_node_fwnode(&sw_child_b), "empty-names", "alpha"),
		   -ENODATA);
	fwnode_remove_software_node(software_node_fwnode(&sw_child_b));
	KEXPECT_EQ(t, fwnode_property_match_string(fw, "absent", "alpha"), -EINVAL);

	/* MAC addresses skip multicast and all-zero values; PHY modes ignore case. */
	char mac[6];
	KEXPECT_EQ(t, fwnode_get_mac_address(fw, mac, 6), (void *)mac);
	KEXPECT_MEMEQ(t, mac, mac_good, 6);
	KEXPECT_EQ(t, fwnode_get_mac_address(fw, mac, 5), (void *)nullptr);
	KEXPECT_EQ(t, fwnode_get_phy_mode(fw), 9);

	/* References: arguments, the argument-count property, and the index bound. */
	struct fwnode_reference_args args = {};
	KEXPECT_EQ(t, fwnode_property_get_reference_args(fw, "link", nullptr, 2, 0, &args), 0);
	KEXPECT_EQ(t, args.fwnode, software_node_fwnode(&sw_target));
	KEXPECT_EQ(t, args.nargs, 2U);
	KEXPECT_EQ(t, args.args[1], 5ULL);
	fwnode_handle_put(args.fwnode);
	KEXPECT_EQ(t, fwnode_property_get_reference_args(fw, "link", "nargs", 0, 0, &args), 0);
	KEXPECT_EQ(t, args.nargs, 2U);
	fwnode_handle_put(args.fwnode);
	KEXPECT_EQ(t, fwnode_property_get_reference_args(fw, "link", "absent", 0, 0, &args), -EINVAL);
	KEXPECT_EQ(t, fwnode_property_get_reference_args(fw, "link", nullptr, 9, 1, &args), -EINVAL);
	KEXPECT_EQ(t, fwnode_property_get_reference_args(fw, "link", nullptr, 0, 2, &args), -ENOENT);
	KEXPECT_EQ(t, fwnode_property_get_reference_args(fw, "nolink", nullptr, 0, 0, &args), -ENOENT);
	struct fwnode_handle *ref = fwnode_find_reference(fw, "link", 0);
	KEXPECT_EQ(t, ref, software_node_fwnode(&sw_target));
	if (!IS_ERR(ref))
		fwnode_handle_put(ref);
	KEXPECT_EQ(t, PTR_ERR(fwnode_find_reference(fw, "link", 5)), (long)-ENOENT);

	fwnode_remove_software_node(fw);
	fwnode_remove_software_node(software_node_fwnode(&sw_target));
	fwnode_remove_software_node(software_node_fwnode(&sw_parent));

	/* No node: -EINVAL, NULL or false by kind. */
	KEXPECT_EQ(t, fwnode_property_read_u32(nullptr, "one", buf), -EINVAL);
	KEXPECT_FALSE(t, fwnode_property_present(nullptr, "one"));
	KEXPECT_EQ(t, fwnode_get_parent(nullptr), (struct fwnode_handle *)nullptr);
	KEXPECT_EQ(t, fwnode_get_next_available_child_node(nullptr, nullptr), (struct fwnode_handle *)nullptr);
	KEXPECT_EQ(t, fwnode_property_get_reference_args(nullptr, "link", nullptr, 0, 0, &args), -EINVAL);
}

static void swnode_dup_tables(struct ktest *t)
{
	struct property_entry *copy = property_entries_dup(test_props);
	KASSERT_FALSE(t, IS_ERR_OR_NULL(copy));
	KEXPECT_TRUE(t, copy[0].pointer != test_props[0].pointer);
	KEXPECT_MEMEQ(t, copy[0].pointer, three_u32, sizeof(three_u32));
	KEXPECT_STREQ(t, copy[3].value.str, "lone");
	KEXPECT_TRUE(t, copy[3].value.str != test_props[3].value.str);
	KEXPECT_STREQ(t, ((const char *const *)copy[4].pointer)[1], "beta");
	KEXPECT_EQ(t, copy[9].name, (const char *)nullptr);
	property_entries_free(copy);
	KEXPECT_EQ(t, property_entries_dup(nullptr), (struct property_entry *)nullptr);

	/* An empty array cannot be copied: nothing stays allocated. */
	static const struct property_entry bad[] = {
		PROPERTY_ENTRY_U32("ok", 1),
		PROPERTY_ENTRY_STRING_ARRAY_LEN("empty", no_strings, 0),
		{},
	};
	KEXPECT_EQ(t, PTR_ERR(property_entries_dup(bad)), (long)-ENODATA);
	KEXPECT_EQ(t, PTR_ERR(fwnode_create_software_node(bad, nullptr)), (long)-ENODATA);
	static struct fwnode_handle not_sw = {};
	KEXPECT_EQ(t, PTR_ERR(fwnode_create_software_node(test_props, &not_sw)), (long)-EINVAL);
}

/* A primary node of another kind: "prim" it has, "big" overflows, everything else is missing. */
static bool prim_present(const struct fwnode_handle *fwnode, const char *name)
{
	return !strcmp(name, "prim");
}

static int prim_read_int(const struct fwnode_handle *fwnode, const char *name, unsigned int elem_size, void *val,
			 size_t nval)
{
	if (!strcmp(name, "prim")) {
		if (val)
			memset(val, 0x11, elem_size * nval);
		return val ? 0 : 1;
	}
	if (!strcmp(name, "one"))
		return -EOVERFLOW;
	return -EINVAL;
}

/* Endpoints with ids 1, 3 and 5 on port 0, one with id 2 on port 1. */
static struct fwnode_handle graph_eps[4];
static const u32 graph_ids[4][2] = { { 0, 1 }, { 0, 3 }, { 1, 2 }, { 0, 5 } };

static struct fwnode_handle *graph_next(const struct fwnode_handle *fwnode, struct fwnode_handle *prev)
{
	int i = prev ? (int)(prev - graph_eps) + 1 : 0;
	return i < 4 ? &graph_eps[i] : nullptr;
}

static int graph_parse(const struct fwnode_handle *fwnode, struct fwnode_endpoint *ep)
{
	int i = (int)(fwnode - graph_eps);
	ep->port = graph_ids[i][0];
	ep->id = graph_ids[i][1];
	ep->local_fwnode = fwnode;
	return 0;
}

static const struct fwnode_operations prim_ops = {
	.property_present = prim_present,
	.property_read_int_array = prim_read_int,
	.graph_get_next_endpoint = graph_next,
	.graph_parse_endpoint = graph_parse,
};

static void fwnode_secondary_and_graph(struct ktest *t)
{
	struct fwnode_handle primary = { .secondary = nullptr, .ops = &prim_ops };
	for (auto &ep : graph_eps)
		ep.ops = &prim_ops;
	struct platform_device *pdev = platform_device_alloc("ktest-props", PLATFORM_DEVID_NONE);
	KASSERT_TRUE(t, pdev != nullptr);
	pdev->dev.fwnode = &primary;
	KASSERT_EQ(t, platform_device_add_properties(pdev, test_props), 0);
	KEXPECT_TRUE(t, is_software_node(primary.secondary));

	u32 v = 0;
	KEXPECT_EQ(t, device_property_read_u32(&pdev->dev, "prim", &v), 0);
	KEXPECT_EQ(t, v, 0x11111111U);
	/* Missing on the primary: the secondary answers. */
	u32 vals[3] = {};
	KEXPECT_EQ(t, device_property_read_u32_array(&pdev->dev, "vals", vals, 3), 0);
	KEXPECT_EQ(t, vals[2], 30U);
	KEXPECT_TRUE(t, device_property_present(&pdev->dev, "label"));
	/* Any other error of the primary stands. */
	KEXPECT_EQ(t, device_property_read_u32(&pdev->dev, "one", &v), -EOVERFLOW);
	/* The primary has no string operation: -ENXIO, not the secondary's answer. */
	const char *s;
	KEXPECT_EQ(t, device_property_read_string(&pdev->dev, "label", &s), -ENXIO);

	/* Added, the device links to its software node and back. */
	KASSERT_EQ(t, platform_device_add(pdev), 0);
	struct kernfs_node *link = kernfs_find_and_get(pdev->dev.kobj.sd, "software_node");
	KEXPECT_TRUE(t, link != nullptr);
	kernfs_put(link);
	platform_device_unregister(pdev);

	/* Endpoint by id: exact, next larger, none. */
	const unsigned long any = FWNODE_GRAPH_DEVICE_DISABLED;
	KEXPECT_EQ(t, fwnode_graph_get_endpoint_by_id(&primary, 0, 3, any), &graph_eps[1]);
	KEXPECT_EQ(t, fwnode_graph_get_endpoint_by_id(&primary, 0, 2, any | FWNODE_GRAPH_ENDPOINT_NEXT),
		   &graph_eps[1]);
	KEXPECT_EQ(t, fwnode_graph_get_endpoint_by_id(&primary, 0, 4, any | FWNODE_GRAPH_ENDPOINT_NEXT),
		   &graph_eps[3]);
	KEXPECT_EQ(t, fwnode_graph_get_endpoint_by_id(&primary, 0, 2, any), (struct fwnode_handle *)nullptr);
	KEXPECT_EQ(t, fwnode_graph_get_endpoint_by_id(&primary, 0, 6, any | FWNODE_GRAPH_ENDPOINT_NEXT),
		   (struct fwnode_handle *)nullptr);
	/* Without the disabled flag, remote devices must be available: these have none. */
	KEXPECT_EQ(t, fwnode_graph_get_endpoint_by_id(&primary, 0, 3, 0), (struct fwnode_handle *)nullptr);
	KEXPECT_EQ(t, fwnode_irq_get(&primary, 0), -EINVAL);
}

KTEST_SUITE(swnode, KTEST_CASE(swnode_register_and_name), KTEST_CASE(swnode_register_nodes_all_or_nothing),
	    KTEST_CASE(swnode_property_reads), KTEST_CASE(swnode_dup_tables), KTEST_CASE(fwnode_secondary_and_graph));
