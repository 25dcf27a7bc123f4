# The device model: kernfs, kobjects and uevents, managed resources, the platform bus.
quarn_ktest(devmodel SUITES kernfs,kobject,devres,platform_bind,regmap,firmware,device_links,devcoredump,swnode,component,attr_container,devcon,isa_bus,early_platform,platform_msi,sysfs_seq,firmware_memmap,microcode_late,resctrl ARGS --smp 2)
quarn_debug_ktest(devmodel SUITES kernfs,kobject,devres,platform_bind,regmap,firmware,device_links,devcoredump,swnode,component,attr_container,devcon,isa_bus,early_platform,platform_msi,sysfs_seq,firmware_memmap,microcode_late,resctrl ARGS --smp 2)

# User-space cases on the test image, whose fixture adds a platform device, its driver and a
# class with two device nodes.
quarn_boot_test(user.dev IMAGE vmquarn-test TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 devmodel_fixture utest=sysfs_tree,sysfs_attr,sysfs_module,sysfs_uevent,sysfs_walk,dev_bind,dev_nodes,dev_uevent,dev_cpu,dev_mce,dev_rtc"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --expect "devmodel fixture: ready" --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
