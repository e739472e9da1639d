"""The private sound server routes sound the way the audio tests rely on."""
import array
import subprocess

from support.pulse import RATE, peak, pulse, tone, tone_hz  # noqa: F401


def test_default_pcm_captures_feed_and_plays_into_play(pulse):
    # Capture through ALSA's "default" PCM while a tone is played into feed.
    rec = subprocess.Popen(
        ["arecord", "-q", "-D", "default", "-t", "raw", "-f", "FLOAT_LE",
         "-r", str(RATE), "-c", "2", "-d", "2"],
        stdout=subprocess.PIPE, env=pulse.tool_env)
    pulse.play(tone(1000, 1.0))
    captured, _ = rec.communicate(timeout=10)
    got = array.array("f", captured[: len(captured) // 4 * 4])
    assert abs(peak(got) - 0.5) < 0.02
    assert abs(tone_hz(got) - 1000) < 25

    # What ALSA's "default" plays arrives at play.monitor.
    recording = pulse.start_recording()
    subprocess.run(
        ["aplay", "-q", "-D", "default", "-t", "raw", "-f", "FLOAT_LE",
         "-r", str(RATE), "-c", "2"],
        input=tone(440, 1.0).tobytes(), env=pulse.tool_env, check=True, timeout=10)
    played = recording.stop()
    assert abs(peak(played) - 0.5) < 0.02
    assert abs(tone_hz(played) - 440) < 5
