#!/bin/sh
# /init of the test VM (dash; busybox only through its applet links, never as the shell). Brings up
# the devices the run asks for, runs its command with the key presses and the reboot watch around it,
# and writes the results as a tar onto the virtio disk /dev/vda. Lines starting with "@@vm " on the
# console are for the host: "ready" tells the devices are up, "key N" asks it to press the carrier
# key of code N, "done" ends the run.
# /vm/scenario sets MTDPARTS, NOR_PARTS, NANDSIM, MTDRAM, COMMAND, TIMEOUT, GRACE, LISTEN, SHELL_CMD and
# POLL; /vm/command, when there, is the command as a shell line;
# /vm/keys has one key a line: "CODE at SECONDS" or "CODE log TEXT" (the first syslog line with TEXT).
export PATH=/sbin:/bin
MOD=/lib/modules/extra

say() { echo "@@vm $*" >/dev/console; }
note() { echo "vm: $*" >/dev/console; }

# The kernel refuses pivot_root on the initramfs itself, and the device sandbox pivots into its
# roots: a root that asks for it (/vm/tmpfs-root) moves onto a tmpfs first and starts over there.
if [ $$ -eq 1 ] && [ -e /vm/tmpfs-root ] && [ ! -e /vm/on-tmpfs ]; then
	mkdir -p /newroot
	mount -t tmpfs -o mode=0755 root /newroot
	for d in /*; do
		case $d in /newroot | /proc | /sys | /dev) ;; *) cp -a "$d" /newroot/ ;; esac
	done
	mkdir -p /newroot/proc /newroot/sys /newroot/dev
	: >/newroot/vm/on-tmpfs
	exec switch_root /newroot /init
fi

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /config
# "umount /config/" succeeds on the device; a tmpfs with the files copied in gives the same.
if [ -d /vm/config ]; then
	mount -t tmpfs config /config
	cp -a /vm/config/. /config/
fi

. /vm/scenario

load() {
	name=$1
	shift
	insmod "$MOD/$name.ko" "$@" || note "insmod $name failed"
}

# Flash, in the order that numbers the MTD devices: the NOR partitions first, then RAM flash, then
# NAND. The CFI chain and the physmap driver are built out of tree (Debian leaves them out).
if [ -n "$NOR_PARTS" ]; then
	for m in cfi_util gen_probe cfi_probe cfi_cmdset_0001 cfi_cmdset_0002; do load $m; done
fi
# Quoted for the kernel's parameter parser: mtdram's device name has blanks.
[ -n "$MTDPARTS" ] && load cmdlinepart "mtdparts=\"$MTDPARTS\""
[ -n "$NOR_PARTS" ] && load physmap
[ -n "$MTDRAM" ] && load mtdram $MTDRAM
# shellcheck disable=SC2086 # word splitting of the parameter list is intended
[ -n "$NANDSIM" ] && load nandsim $NANDSIM
load mtd_blkdevs
load mtdblock
mkdir -p /dev/mtdblock
for n in 0 1 2 3 4 5 6 7 8; do
	[ -e /dev/mtdblock$n ] && ln -sf ../mtdblock$n /dev/mtdblock/$n
done
# The results disk and the keypad (PS/2 keyboard port 0; the mouse port is off in the device tree).
load virtio_mmio
load virtio_blk
load ambakmi
load evdev
# The device files that are plain files on the device's side of the driver boundary.
[ -d /vm/dev ] && cp -a /vm/dev/. /dev/

# Let the devices settle (the keyboard is probed asynchronously).
for i in 1 2 3 4 5 6 7 8 9 10; do
	[ -e /dev/input/event0 ] && [ -e /dev/vda ] && break
	sleep 0.2
done

mkdir -p /var/log/devsim /var/ipc /var/run /tmp
: >/var/log/devsim/syslog.log
syslogd -n -O /var/log/devsim/syslog.log &
[ -n "$LISTEN" ] && /vm/vmhelper listen /var/log/devsim/ipc.log $LISTEN &

# Keys: each wanted code gets a carrier key (F1, F2, ...) whose scancode now sends that code.
# The host keeps the same order: the n-th distinct code rides on F<n>.
carrier=59 # KEY_F1
mapped=""
while read -r code kind arg; do
	case " $mapped " in *" $code "*) continue ;; esac
	/vm/vmhelper keymap /dev/input/event0 $carrier "$code" || note "keymap $code failed"
	mapped="$mapped $code"
	carrier=$((carrier + 1))
done </vm/keys
cat /proc/mtd >/var/log/devsim/mtd.txt
cat /proc/bus/input/devices >/var/log/devsim/input.txt
say ready

finish() {
	mkdir -p /out/dev /out/var/log
	cp -a /var/log/devsim /out/var/log/
	cp -a /config /out/
	dmesg >/out/var/log/devsim/dmesg.log
	for n in 0 1 2 3 4 5 6 7 8; do
		[ -c /dev/mtd$n ] && cat /dev/mtd$n >/out/dev/mtd$n
	done
	[ -c /dev/fb0 ] && dd if=/dev/fb0 of=/out/dev/fb0 bs=261120 count=1 2>/dev/null
	tar -cf /dev/vda -C /out . && sync
	say done
	# The VM's own end (qemu runs with -no-reboot); the device's reboot commands are fakes.
	exec /bin/busybox reboot -f
}

if [ -n "$SHELL_CMD" ]; then
	sh -c "$SHELL_CMD" >/var/log/devsim/command.out 2>&1
	echo $? >/var/log/devsim/status
	cat /var/log/devsim/command.out >/dev/console
	finish
fi

# Whether process $1 has the keypad open.
reading() {
	for fd in /proc/"$1"/fd/*; do
		[ "$(readlink "$fd" 2>/dev/null)" = /dev/input/event0 ] && return 0
	done
	return 1
}

# The command. Its end, a reboot request (the fakes append to reboot.log) followed by the grace, or
# the time-out ends the run; the keys are pressed when their syslog text appears or their time comes.
cd /
# shellcheck disable=SC2086 # the command line is split into words on purpose
if [ -s /vm/command ]; then
	# The command as a shell line (its words quoted), so arguments may hold blanks.
	sh /vm/command </dev/null >/var/log/devsim/command.out 2>&1 &
else
	$COMMAND </dev/null >/var/log/devsim/command.out 2>&1 &
fi
pid=$!
start=$(cut -d. -f1 /proc/uptime)
ended=""
while [ -z "$ended" ]; do
	if ! kill -0 $pid 2>/dev/null; then
		wait $pid
		echo $? >/var/log/devsim/status
		ended=exit
		break
	fi
	now=$(cut -d. -f1 /proc/uptime)
	if [ -s /var/log/devsim/reboot.log ]; then
		sleep "$GRACE"
		ended=reboot
		break
	fi
	if [ $((now - start)) -ge "$TIMEOUT" ]; then
		ended=timeout
		break
	fi
	i=0
	while read -r code kind arg; do
		i=$((i + 1))
		[ -e /var/run/vmkey.$i ] && continue
		fire=""
		case $kind in
		log)
			# A real keypad drops what is pressed before the program opens it, and the program
			# logs its screen just before the open: press once the command holds the keypad
			# open, or 3 s after the text when it never opens it.
			if [ -e /var/run/vmkey.$i.seen ]; then
				reading "$pid" && fire=1
				[ $((now - $(cat /var/run/vmkey.$i.seen))) -ge 3 ] && fire=1
			elif grep -qF -- "$arg" /var/log/devsim/syslog.log; then
				echo "$now" >/var/run/vmkey.$i.seen
				reading "$pid" && fire=1
			fi
			;;
		at) [ $((now - start)) -ge "${arg%%.*}" ] && fire=1 ;;
		esac
		[ -z "$fire" ] && continue
		touch /var/run/vmkey.$i
		say key "$code"
	done </vm/keys
	# Each round forks; where guest time runs with the instructions (--fast-idle) fewer rounds
	# let a long wait pass sooner.
	sleep "${POLL:-0.2}"
done
echo "$ended" >/var/log/devsim/ended
kill $pid 2>/dev/null
finish
