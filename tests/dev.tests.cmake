# The device model: kernfs, kobjects and uevents, managed resources, the platform bus.
quarn_ktest(devmodel SUITES kernfs,kobject,devres,platform_bind)
quarn_debug_ktest(devmodel SUITES kernfs,kobject,devres,platform_bind)
