# SPDX-License-Identifier: MIT
import array, ctypes, time, wave

lib = ctypes.CDLL("liborvane.so.1")
Callback = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_int32), ctypes.c_int)
taken = array.array("i")

@Callback
def on_samples(samples, count):
    taken.extend(samples[:count])

if lib.orvane_init(b"/dev/spidev0.0", 25, on_samples) != 0:
    lib.orvane_dump_last_error()
    raise SystemExit(1)
lib.orvane_start_capture()
time.sleep(2)
lib.orvane_stop_capture()
with wave.open("take.wav", "wb") as take:
    take.setnchannels(1)
    take.setsampwidth(4)
    take.setframerate(16000)  # four times the peripheral's rate
    take.writeframes(taken.tobytes())
