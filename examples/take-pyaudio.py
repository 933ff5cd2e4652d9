# SPDX-License-Identifier: MIT
import pyaudio, wave

pa = pyaudio.PyAudio()
device = next(i for i in range(pa.get_device_count())
              if pa.get_device_info_by_index(i)["name"] == "orvane")
stream = pa.open(format=pyaudio.paInt32, channels=1, rate=16000, input=True,
                 input_device_index=device, frames_per_buffer=1600)
audio = b"".join(stream.read(1600) for _ in range(20))
stream.close()
pa.terminate()
with wave.open("take.wav", "wb") as take:
    take.setnchannels(1)
    take.setsampwidth(4)
    take.setframerate(16000)
    take.writeframes(audio)
