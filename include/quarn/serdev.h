/*
 * The serial device bus: a kernel driver that talks to a chip on a UART (a Bluetooth, GNSS or
 * modem part named by firmware as the port's child) uses the port directly through a
 * controller, with no user process and no line discipline in between.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/completion.h>
#include <quarn/mutex.h>
#include <quarn/tty_port.h>

struct serdev_controller;
struct serdev_device;
struct tty_driver;

enum serdev_parity {
	SERDEV_PARITY_NONE = 0,
	SERDEV_PARITY_EVEN = 1,
	SERDEV_PARITY_ODD = 2,
};

struct serdev_device_ops {
	int (*receive_buf)(struct serdev_device *serdev, const unsigned char *data, size_t count);
	void (*write_wakeup)(struct serdev_device *serdev);
};

struct serdev_device {
	struct device dev;
	int nr;
	struct serdev_controller *ctrl;
	const struct serdev_device_ops *ops;
	struct completion write_comp;
	struct mutex write_lock;
};

struct serdev_device_driver {
	struct device_driver driver;
	int (*probe)(struct serdev_device *serdev);
	void (*remove)(struct serdev_device *serdev);
};

struct serdev_controller_ops {
	int (*write_buf)(struct serdev_controller *ctrl, const unsigned char *data, size_t len);
	void (*write_flush)(struct serdev_controller *ctrl);
	int (*write_room)(struct serdev_controller *ctrl);
	int (*open)(struct serdev_controller *ctrl);
	void (*close)(struct serdev_controller *ctrl);
	void (*set_flow_control)(struct serdev_controller *ctrl, bool enable);
	int (*set_parity)(struct serdev_controller *ctrl, enum serdev_parity parity);
	unsigned int (*set_baudrate)(struct serdev_controller *ctrl, unsigned int speed);
	void (*wait_until_sent)(struct serdev_controller *ctrl, long timeout);
	int (*get_tiocm)(struct serdev_controller *ctrl);
	int (*set_tiocm)(struct serdev_controller *ctrl, unsigned int set, unsigned int clear);
};

struct serdev_controller {
	struct device dev;
	unsigned int nr;
	struct serdev_device *serdev;
	const struct serdev_controller_ops *ops;
};

extern struct bus_type serdev_bus_type;
extern const struct device_type serdev_device_type;
extern const struct device_type serdev_ctrl_type;

static inline struct serdev_device *to_serdev_device(struct device *d)
{
	return container_of(d, struct serdev_device, dev);
}
static inline struct serdev_device_driver *to_serdev_device_driver(struct device_driver *d)
{
	return container_of(d, struct serdev_device_driver, driver);
}
static inline struct serdev_controller *to_serdev_controller(struct device *d)
{
	return container_of(d, struct serdev_controller, dev);
}
static inline void *serdev_controller_get_drvdata(const struct serdev_controller *ctrl)
{
	return ctrl ? (void *)(ctrl + 1) : nullptr;
}
static inline void serdev_device_set_client_ops(struct serdev_device *serdev,
						const struct serdev_device_ops *ops)
{
	serdev->ops = ops;
}
static inline void serdev_device_put(struct serdev_device *serdev)
{
	if (serdev)
		put_device(&serdev->dev);
}
static inline void serdev_controller_put(struct serdev_controller *ctrl)
{
	if (ctrl)
		put_device(&ctrl->dev);
}

/* Bus and drivers. */
int __serdev_device_driver_register(struct serdev_device_driver *sdrv, struct module *owner);
#define serdev_device_driver_register(sdrv) __serdev_device_driver_register(sdrv, nullptr)
void serdev_device_driver_unregister(struct serdev_device_driver *sdrv);
bool serdev_bus_registered(void);

/* Controllers (for back ends). */
struct serdev_controller *serdev_controller_alloc(struct device *parent, size_t size);
int serdev_controller_add(struct serdev_controller *ctrl);
void serdev_controller_remove(struct serdev_controller *ctrl);

/* Devices. */
struct serdev_device *serdev_device_alloc(struct serdev_controller *ctrl);
int serdev_device_add(struct serdev_device *serdev);
void serdev_device_remove(struct serdev_device *serdev);

/* Client interface. */
int serdev_device_open(struct serdev_device *serdev);
int devm_serdev_device_open(struct device *dev, struct serdev_device *serdev);
void serdev_device_close(struct serdev_device *serdev);
int serdev_device_write_buf(struct serdev_device *serdev, const unsigned char *buf, size_t count);
int serdev_device_write(struct serdev_device *serdev, const unsigned char *buf, size_t count,
			long timeout);
void serdev_device_write_flush(struct serdev_device *serdev);
int serdev_device_write_room(struct serdev_device *serdev);
unsigned int serdev_device_set_baudrate(struct serdev_device *serdev, unsigned int speed);
void serdev_device_set_flow_control(struct serdev_device *serdev, bool enable);
int serdev_device_set_parity(struct serdev_device *serdev, enum serdev_parity parity);
void serdev_device_wait_until_sent(struct serdev_device *serdev, long timeout);
int serdev_device_get_tiocm(struct serdev_device *serdev);
int serdev_device_set_tiocm(struct serdev_device *serdev, int set, int clear);
void serdev_device_write_wakeup(struct serdev_device *serdev);

/* The back end on a terminal port. */
struct device *serdev_tty_port_register(struct tty_port *port, struct device *parent,
					struct tty_driver *drv, int idx);
int serdev_tty_port_unregister(struct tty_port *port);
