// SPDX-License-Identifier: MIT
// Where the simulated board's sysfs GPIO library keeps a board's lines,
// below the testbed's root (sysfs_gpio.c tells the rules it plays).
#ifndef ORVANE_SIM_SYSFS_GPIO_H
#define ORVANE_SIM_SYSFS_GPIO_H

#ifdef __cplusplus
extern "C" {
#endif

// The folder of each line's files (gpioN/direction, gpioN/value), which
// /sys/class/gpio/gpioN links to once the line is exported.
const char* orvane_sim_sysfs_lines(void);
// The board's own folder: gpioN, a FIFO of every level written to line N;
// gpioN.claimed, a line someone else holds (its export is refused).
const char* orvane_sim_sysfs_board(void);

#ifdef __cplusplus
}
#endif

#endif
