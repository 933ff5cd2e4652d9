// SPDX-License-Identifier: MIT
/*
 * A test board for the kernel's own drivers: an SPI controller with one
 * device, which the stock spidev driver takes (through driver_override),
 * and a GPIO chip of its own, whose lines gpiolib numbers and serves through
 * sysfs and /dev/gpiochipN as on any board. Behind the controller sits the
 * voice peripheral: it samples a voice-like signal in real time at `rate`,
 * holds up to 16,000 samples between polls, and answers each poll with a
 * length word and a frame, only while its chip-select line is low (floating
 * MISO otherwise), at the bus time of the transfer's speed. Everything it
 * sent is recorded for the tests to judge what the library delivered.
 *
 * debugfs, orvane-testboard/:
 *   stats  what went over the bus (one line of name value pairs)
 *   sent   every frame sent, in order: a 32-bit sample count, then the
 *          samples (signed 32-bit, little-endian)
 *   reset  written: a new run, the peripheral empty, its clock, signal and
 *          counts anew
 *
 * Faults, as module parameters (writable at run time): stall (every
 * transfer waits until it is cleared), bad_length_every (every Nth poll
 * announces 8004 bytes), miso_stuck (0 to 255: MISO reads that byte, the
 * peripheral's answer or not), listen_line (the offset of the line the
 * peripheral listens to as its chip select; another than the one the
 * library drives). loopback: MISO reads what MOSI sends, as a wire between
 * them does.
 */
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/gpio/driver.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/spi/spi.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/vmalloc.h>

#define BOARD_NAME   "orvane-testboard"
#define CAPACITY     16000 /* samples the peripheral holds between polls */
#define MAX_FRAME    1000  /* samples in one frame, at most */
#define BAD_LENGTH   8004  /* bytes: more than the host's 8000 */
#define RECORD_BYTES (64u << 20)
#define LINES	     8

static int rate = 4000;
module_param(rate, int, 0644);
MODULE_PARM_DESC(rate, "the peripheral's sample rate in Hz (a new run when it changes)");
static int cs_line = 0;
module_param(cs_line, int, 0444);
MODULE_PARM_DESC(cs_line, "the GPIO chip's line wired to chip select");
static int listen_line = -1;
module_param(listen_line, int, 0644);
MODULE_PARM_DESC(listen_line, "the line the peripheral takes for chip select (-1: cs_line)");
static bool stall;
module_param(stall, bool, 0644);
MODULE_PARM_DESC(stall, "every transfer waits until this is cleared");
static int bad_length_every;
module_param(bad_length_every, int, 0644);
MODULE_PARM_DESC(bad_length_every, "every Nth poll announces a frame too long to take");
static int miso_stuck = -1;
module_param(miso_stuck, int, 0644);
MODULE_PARM_DESC(miso_stuck, "MISO stuck at this byte (-1: not)");
static bool loopback;
module_param(loopback, bool, 0644);
MODULE_PARM_DESC(loopback, "MISO reads what MOSI sends");
static int input_only_line = LINES - 1;
module_param(input_only_line, int, 0444);
MODULE_PARM_DESC(input_only_line, "a line that cannot be an output (-1: none)");

/* sin(2 pi k / 256) in units of 2^-30, k from 0 to 256. */
static const s32 sine[257] = {
	0,	     26350943,	  52686014,    78989349,    105245103,	 131437462,   157550647,
	183568930,   209476638,	  235258165,   260897982,   286380643,	 311690799,   336813204,
	361732726,   386434353,	  410903207,   435124548,   459083786,	 482766489,   506158392,
	529245404,   552013618,	  574449320,   596538995,   618269338,	 639627258,   660599890,
	681174602,   701339000,	  721080937,   740388522,   759250125,	 777654384,   795590213,
	813046808,   830013654,	  846480531,   862437520,   877875009,	 892783698,   907154608,
	920979082,   934248793,	  946955747,   959092290,   970651112,	 981625251,   992008094,
	1001793390,  1010975242,  1019548121,  1027506862,  1034846671,	 1041563127,  1047652185,
	1053110176,  1057933813,  1062120190,  1065666786,  1068571464,	 1070832474,  1072448455,
	1073418433,  1073741824,  1073418433,  1072448455,  1070832474,	 1068571464,  1065666786,
	1062120190,  1057933813,  1053110176,  1047652185,  1041563127,	 1034846671,  1027506862,
	1019548121,  1010975242,  1001793390,  992008094,   981625251,	 970651112,   959092290,
	946955747,   934248793,	  920979082,   907154608,   892783698,	 877875009,   862437520,
	846480531,   830013654,	  813046808,   795590213,   777654384,	 759250125,   740388522,
	721080937,   701339000,	  681174602,   660599890,   639627258,	 618269338,   596538995,
	574449320,   552013618,	  529245404,   506158392,   482766489,	 459083786,   435124548,
	410903207,   386434353,	  361732726,   336813204,   311690799,	 286380643,   260897982,
	235258165,   209476638,	  183568930,   157550647,   131437462,	 105245103,   78989349,
	52686014,    26350943,	  0,	       -26350943,   -52686014,	 -78989349,   -105245103,
	-131437462,  -157550647,  -183568930,  -209476638,  -235258165,	 -260897982,  -286380643,
	-311690799,  -336813204,  -361732726,  -386434353,  -410903207,	 -435124548,  -459083786,
	-482766489,  -506158392,  -529245404,  -552013618,  -574449320,	 -596538995,  -618269338,
	-639627258,  -660599890,  -681174602,  -701339000,  -721080937,	 -740388522,  -759250125,
	-777654384,  -795590213,  -813046808,  -830013654,  -846480531,	 -862437520,  -877875009,
	-892783698,  -907154608,  -920979082,  -934248793,  -946955747,	 -959092290,  -970651112,
	-981625251,  -992008094,  -1001793390, -1010975242, -1019548121, -1027506862, -1034846671,
	-1041563127, -1047652185, -1053110176, -1057933813, -1062120190, -1065666786, -1068571464,
	-1070832474, -1072448455, -1073418433, -1073741824, -1073418433, -1072448455, -1070832474,
	-1068571464, -1065666786, -1062120190, -1057933813, -1053110176, -1047652185, -1041563127,
	-1034846671, -1027506862, -1019548121, -1010975242, -1001793390, -992008094,  -981625251,
	-970651112,  -959092290,  -946955747,  -934248793,  -920979082,	 -907154608,  -892783698,
	-877875009,  -862437520,  -846480531,  -830013654,  -813046808,	 -795590213,  -777654384,
	-759250125,  -740388522,  -721080937,  -701339000,  -681174602,	 -660599890,  -639627258,
	-618269338,  -596538995,  -574449320,  -552013618,  -529245404,	 -506158392,  -482766489,
	-459083786,  -435124548,  -410903207,  -386434353,  -361732726,	 -336813204,  -311690799,
	-286380643,  -260897982,  -235258165,  -209476638,  -183568930,	 -157550647,  -131437462,
	-105245103,  -78989349,	  -52686014,   -26350943,   0,
};

/* Three tones at incommensurate fractions of the rate (below 0.02 of it,
 * which the library's filter passes), 0.24 of full scale together: per
 * sample, each phase moves by its fraction of 2^32. */
static const u32 tone_step[3] = {22204981, 50379966, 82935818};
static const u32 tone_start[3] = {0, 683565275, 1367130551};
static const s64 tone_level[3] = {214748365, 171798692, 128849019}; /* of 2^31 */

struct stats {
	long transfers, length_reads, frames_sent, samples_sent, samples_dropped;
	long cs_faults, protocol_faults, bad_lengths, bytes_written;
};

struct board {
	struct platform_device *pdev;
	struct gpio_chip chip;
	struct spi_controller *ctlr;
	struct dentry *debugfs;

	spinlock_t cs_lock; /* the lines' levels and their changes */
	int level[LINES];   /* 1 until driven: a pulled-up chip select */
	bool output[LINES];
	unsigned long changes[LINES];

	struct mutex lock; /* the peripheral; the pump and debugfs take it */
	ktime_t start;
	int run_rate;
	u64 sampled;
	u32 phase[3];
	s32 buffer[CAPACITY];
	unsigned head, count;
	u8 frame[4 + 4 * MAX_FRAME];
	size_t frame_bytes, frame_read;
	unsigned long frame_phase;
	bool frame_pending;
	struct stats stats;
	u8 *record;
	size_t record_bytes;
};

static struct board *the_board;

/* The signal's next sample. */
static s32 next_sample(struct board *b)
{
	s64 sum = 0;
	int k;
	for (k = 0; k < 3; ++k) {
		const u32 p = b->phase[k];
		const unsigned i = p >> 24;
		const s64 frac = (p >> 8) & 0xffff;
		const s64 s = sine[i] + (((s64)(sine[i + 1] - sine[i]) * frac) >> 16);
		sum += (s * tone_level[k]) >> 30;
		b->phase[k] = p + tone_step[k];
	}
	return (s32)sum;
}

static void new_run(struct board *b)
{
	int k;
	b->start = ktime_get();
	b->run_rate = READ_ONCE(rate);
	b->sampled = 0;
	for (k = 0; k < 3; ++k)
		b->phase[k] = tone_start[k];
	b->head = b->count = 0;
	b->frame_pending = false;
	memset(&b->stats, 0, sizeof b->stats);
	b->record_bytes = 0;
}

/* Under b->lock: what the peripheral sampled up to `now`. */
static void sample_until(struct board *b, ktime_t now)
{
	u64 due;
	if (b->run_rate != READ_ONCE(rate))
		new_run(b);
	if (b->run_rate <= 0)
		return;
	due = div_u64((u64)ktime_to_ns(ktime_sub(now, b->start)) * b->run_rate, NSEC_PER_SEC);
	/* What the buffer has room for is made sample by sample; the rest is
	 * dropped and only the tones' phases go on, by the same steps, so that
	 * a host away for long costs no more than a full buffer. */
	for (; b->sampled < due && b->count < CAPACITY; ++b->sampled) {
		b->buffer[(b->head + b->count) % CAPACITY] = next_sample(b);
		++b->count;
	}
	if (b->sampled < due) {
		const u64 dropped = due - b->sampled;
		int k;
		for (k = 0; k < 3; ++k)
			b->phase[k] += (u32)(tone_step[k] * dropped);
		b->stats.samples_dropped += dropped;
		b->sampled = due;
	}
}

static void record_frame(struct board *b, unsigned samples)
{
	const size_t bytes = 4 + 4 * (size_t)samples;
	if (b->record == NULL || b->record_bytes + bytes > RECORD_BYTES)
		return;
	memcpy(b->record + b->record_bytes, &samples, 4);
	memcpy(b->record + b->record_bytes + 4, b->frame + 4, 4 * (size_t)samples);
	b->record_bytes += bytes;
}

static void put_le32(u8 *at, u32 v)
{
	at[0] = v;
	at[1] = v >> 8;
	at[2] = v >> 16;
	at[3] = v >> 24;
}

/* Under b->lock: the peripheral's answer to `len` bytes clocked while its
 * chip select is low, in the low phase `phase`. */
static void answer(struct board *b, u8 *rx, size_t len, unsigned long phase)
{
	unsigned n, i;
	if (b->frame_pending && phase != b->frame_phase) {
		/* The line went high before the host had read the whole frame. */
		b->frame_pending = false;
		++b->stats.protocol_faults;
		b->stats.samples_dropped += (b->frame_bytes - b->frame_read) / 4;
	}
	if (b->frame_pending) {
		const size_t left = b->frame_bytes - b->frame_read;
		const size_t take = min(len, left);
		memcpy(rx, b->frame + b->frame_read, take);
		memset(rx + take, 0, len - take); /* clocked out past the frame */
		b->frame_read += take;
		if (b->frame_read == b->frame_bytes) {
			const unsigned samples = (b->frame_bytes - 4) / 4;
			b->frame_pending = false;
			++b->stats.frames_sent;
			b->stats.samples_sent += samples;
			record_frame(b, samples);
		}
		return;
	}
	if (len != 4) {
		++b->stats.protocol_faults;
		memset(rx, 0, len);
		return;
	}
	++b->stats.length_reads;
	sample_until(b, ktime_get());
	if (bad_length_every > 0 && b->stats.length_reads % bad_length_every == 0) {
		/* The host refuses it without reading on; the samples stay. */
		++b->stats.bad_lengths;
		put_le32(rx, BAD_LENGTH);
		return;
	}
	n = min(b->count, (unsigned)MAX_FRAME);
	for (i = 0; i < n; ++i) {
		put_le32(b->frame + 4 + 4 * i, (u32)b->buffer[(b->head + i) % CAPACITY]);
	}
	b->head = (b->head + n) % CAPACITY;
	b->count -= n;
	put_le32(b->frame, 4 * n);
	/* The length word was this read; the frame follows from byte 4. */
	memcpy(rx, b->frame, 4);
	b->frame_bytes = 4 + 4 * (size_t)n;
	b->frame_read = 4;
	b->frame_phase = phase;
	b->frame_pending = n > 0;
}

static int transfer_one(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *t)
{
	struct board *b = spi_controller_get_devdata(ctlr);
	const u32 hz = t->speed_hz ? t->speed_hz : spi->max_speed_hz;
	const int listen = READ_ONCE(listen_line) >= 0 ? READ_ONCE(listen_line) : cs_line;
	unsigned long flags, phase;
	int level;
	u8 *rx = t->rx_buf;
	const u8 *tx = t->tx_buf;

	while (READ_ONCE(stall)) {
		if (msleep_interruptible(10) != 0)
			return -EINTR;
	}
	spin_lock_irqsave(&b->cs_lock, flags);
	level = listen >= 0 && listen < LINES ? b->level[listen] : 1;
	phase = listen >= 0 && listen < LINES ? b->changes[listen] : 0;
	spin_unlock_irqrestore(&b->cs_lock, flags);

	mutex_lock(&b->lock);
	++b->stats.transfers;
	if (tx != NULL && rx == NULL)
		b->stats.bytes_written += t->len;
	if (rx != NULL) {
		if (READ_ONCE(loopback) && tx != NULL) {
			memcpy(rx, tx, t->len);
		} else if (level != 0) {
			/* Not selected: the peripheral keeps MISO free, pulled up. */
			++b->stats.cs_faults;
			memset(rx, 0xff, t->len);
		} else {
			answer(b, rx, t->len, phase);
		}
		if (READ_ONCE(miso_stuck) >= 0)
			memset(rx, READ_ONCE(miso_stuck) & 0xff, t->len);
	}
	mutex_unlock(&b->lock);
	/* The clock runs for every byte, whatever was said. */
	if (hz > 0)
		fsleep(div_u64((u64)t->len * 8 * USEC_PER_SEC, hz));
	return 0;
}

static int gpio_get_direction(struct gpio_chip *chip, unsigned offset)
{
	struct board *b = gpiochip_get_data(chip);
	return b->output[offset] ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int gpio_direction_input(struct gpio_chip *chip, unsigned offset)
{
	struct board *b = gpiochip_get_data(chip);
	b->output[offset] = false;
	return 0;
}

static void gpio_set(struct gpio_chip *chip, unsigned offset, int value)
{
	struct board *b = gpiochip_get_data(chip);
	unsigned long flags;
	spin_lock_irqsave(&b->cs_lock, flags);
	if (b->level[offset] != !!value)
		++b->changes[offset];
	b->level[offset] = !!value;
	spin_unlock_irqrestore(&b->cs_lock, flags);
}

static int gpio_direction_output(struct gpio_chip *chip, unsigned offset, int value)
{
	struct board *b = gpiochip_get_data(chip);
	if ((int)offset == input_only_line)
		return -EPERM;
	gpio_set(chip, offset, value);
	b->output[offset] = true;
	return 0;
}

static int gpio_get(struct gpio_chip *chip, unsigned offset)
{
	struct board *b = gpiochip_get_data(chip);
	return b->level[offset];
}

static const char *const line_names[LINES] = {"ORVANE_CS", "ORVANE_1",	       "ORVANE_2",
					      "ORVANE_3",  "ORVANE_4",	       "ORVANE_5",
					      "ORVANE_6",  "ORVANE_INPUT_ONLY"};
static const struct property_entry line_properties[] = {
	PROPERTY_ENTRY_STRING_ARRAY("gpio-line-names", line_names),
	{},
};

static int stats_show(struct seq_file *m, void *unused)
{
	struct board *b = m->private;
	mutex_lock(&b->lock);
	seq_printf(m,
		   "transfers %ld length_reads %ld frames_sent %ld samples_sent %ld "
		   "samples_dropped %ld cs_faults %ld protocol_faults %ld bad_lengths %ld "
		   "bytes_written %ld rate %d gpio_base %d\n",
		   b->stats.transfers, b->stats.length_reads, b->stats.frames_sent,
		   b->stats.samples_sent, b->stats.samples_dropped, b->stats.cs_faults,
		   b->stats.protocol_faults, b->stats.bad_lengths, b->stats.bytes_written,
		   b->run_rate, b->chip.base);
	mutex_unlock(&b->lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(stats);

static ssize_t sent_read(struct file *file, char __user *to, size_t size, loff_t *pos)
{
	struct board *b = file->private_data;
	ssize_t got;
	mutex_lock(&b->lock);
	got = simple_read_from_buffer(to, size, pos, b->record, b->record_bytes);
	mutex_unlock(&b->lock);
	return got;
}

static ssize_t reset_write(struct file *file, const char __user *from, size_t size, loff_t *pos)
{
	struct board *b = file->private_data;
	mutex_lock(&b->lock);
	new_run(b);
	mutex_unlock(&b->lock);
	return size;
}

static const struct file_operations sent_fops = {
	.owner = THIS_MODULE, .open = simple_open, .read = sent_read, .llseek = default_llseek};
static const struct file_operations reset_fops = {
	.owner = THIS_MODULE, .open = simple_open, .write = reset_write, .llseek = noop_llseek};

static void free_record(void *record)
{
	vfree(record);
}

static int board_probe(struct platform_device *pdev)
{
	struct spi_board_info info = {.modalias = "orvane-voice",
				      .max_speed_hz = 10000000,
				      .chip_select = 0,
				      .mode = SPI_MODE_0};
	struct spi_controller *ctlr;
	struct board *b;
	int err, k;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
	ctlr = devm_spi_alloc_host(&pdev->dev, sizeof *b);
#else
	ctlr = devm_spi_alloc_master(&pdev->dev, sizeof *b);
#endif
	if (ctlr == NULL)
		return -ENOMEM;
	b = spi_controller_get_devdata(ctlr);
	b->pdev = pdev;
	b->ctlr = ctlr;
	spin_lock_init(&b->cs_lock);
	mutex_init(&b->lock);
	for (k = 0; k < LINES; ++k)
		b->level[k] = 1;
	b->record = vmalloc(RECORD_BYTES);
	if (b->record == NULL)
		return -ENOMEM;
	err = devm_add_action_or_reset(&pdev->dev, free_record, b->record);
	if (err)
		return err;
	new_run(b);

	b->chip.label = BOARD_NAME;
	b->chip.parent = &pdev->dev;
	b->chip.owner = THIS_MODULE;
	b->chip.base = -1;
	b->chip.ngpio = LINES;
	/* The lines' names as a device tree gives them (gpio-line-names), which
	 * gpioinfo shows; sysfs names the lines it exports gpioN whatever they
	 * are called. (A driver that names them itself, in chip.names, makes
	 * sysfs name its directories after them instead.) */
	err = device_create_managed_software_node(&pdev->dev, line_properties, NULL);
	if (err)
		return err;
	b->chip.get_direction = gpio_get_direction;
	b->chip.direction_input = gpio_direction_input;
	b->chip.direction_output = gpio_direction_output;
	b->chip.get = gpio_get;
	b->chip.set = gpio_set;
	err = devm_gpiochip_add_data(&pdev->dev, &b->chip, b);
	if (err)
		return err;

	ctlr->bus_num = -1;
	ctlr->num_chipselect = 1;
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_LSB_FIRST;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	ctlr->max_speed_hz = 10000000;
	ctlr->min_speed_hz = 10000;
	ctlr->transfer_one = transfer_one;
	err = devm_spi_register_controller(&pdev->dev, ctlr);
	if (err)
		return err;
	/* No driver knows the device: spidev takes it through driver_override. */
	if (spi_new_device(ctlr, &info) == NULL)
		return -ENODEV;
	b->debugfs = debugfs_create_dir(BOARD_NAME, NULL);
	debugfs_create_file("stats", 0444, b->debugfs, b, &stats_fops);
	debugfs_create_file("sent", 0444, b->debugfs, b, &sent_fops);
	debugfs_create_file("reset", 0200, b->debugfs, b, &reset_fops);
	platform_set_drvdata(pdev, b);
	the_board = b;
	dev_info(&pdev->dev, "spi%d, GPIO lines %d to %d\n", ctlr->bus_num, b->chip.base,
		 b->chip.base + LINES - 1);
	return 0;
}

static struct platform_driver board_driver = {
	.probe = board_probe,
	.driver = {.name = BOARD_NAME},
};

static struct platform_device *board_device;

static int __init board_init(void)
{
	int err = platform_driver_register(&board_driver);
	if (err)
		return err;
	board_device = platform_device_register_simple(BOARD_NAME, -1, NULL, 0);
	if (IS_ERR(board_device)) {
		platform_driver_unregister(&board_driver);
		return PTR_ERR(board_device);
	}
	return 0;
}

static void __exit board_exit(void)
{
	WRITE_ONCE(stall, false);
	if (the_board != NULL)
		debugfs_remove_recursive(the_board->debugfs);
	the_board = NULL;
	platform_device_unregister(board_device);
	platform_driver_unregister(&board_driver);
}

module_init(board_init);
module_exit(board_exit);
MODULE_DESCRIPTION(
	"A test board: an SPI voice peripheral and a GPIO chip for spidev and sysfs GPIO");
MODULE_LICENSE("Dual MIT/GPL");
