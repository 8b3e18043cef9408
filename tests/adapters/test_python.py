"""import obscurandelle: arrays in, the same pixels and position as `obscurandelle render`."""
import os
import subprocess
import tempfile
import threading

import numpy as np
import pytest

import obscurandelle

CLI = os.environ["OBS_CLI"]


def layer(h=48, w=80):
    y, x = np.mgrid[0:h, 0:w]
    a = np.zeros((h, w, 4), np.uint8)
    a[..., 0] = 40 + x
    a[..., 1] = 200 - y
    a[..., 2] = 90
    r2 = (x - w // 2) ** 2 + 2 * (y - h // 2) ** 2
    edge = (h // 4) ** 2
    a[..., 3] = np.where(r2 < edge, 255, np.where(r2 < 2 * edge, 255 - (r2 - edge) * 200 // edge, 0))
    return a


def raw_png(path, array):
    """The array as a PNG, through ImageMagick's raw RGBA reader."""
    h, w, _ = array.shape
    subprocess.run(["convert", "-size", f"{w}x{h}", "-depth", "8", "rgba:-", path],
                   input=array.tobytes(), check=True)


def cli_render(array, *args):
    """`obscurandelle render` of the array: its pixels and the layer's position."""
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "in.png"), os.path.join(d, "out.png")
        raw_png(src, array)
        line = subprocess.run([CLI, "render", src, "-o", out, *args], check=True,
                              capture_output=True, text=True).stdout
        size = subprocess.run(["identify", "-format", "%w %h", out], check=True,
                              capture_output=True, text=True).stdout.split()
        pixels = subprocess.run(["convert", out, "-depth", "8", "rgba:-"], check=True,
                                capture_output=True).stdout
        w, h = int(size[0]), int(size[1])
        at = line.split("layer at (")[1].split(")")[0].split(", ")
        return np.frombuffer(pixels, np.uint8).reshape(h, w, 4), (int(at[0]), int(at[1]))


CASES = [
    ({}, []),
    (dict(resize_layer=True, light="25%,10%", softness=12, opacity=60),
     ["--resize-layer", "--light", "25%,10%", "--softness", "12", "--opacity", "60"]),
    (dict(render="glass-edge", color_influence=150, color="#203040", shadow_only=True,
          distance=30, resize_layer=True, light_source=(72, -24)),
     ["--render", "glass-edge", "--color-influence", "150", "--color", "#203040",
      "--shadow-only", "--distance", "30", "--resize-layer", "--light", "72,-24"]),
]


@pytest.mark.parametrize("params,args", CASES)
def test_matches_the_command_line(params, args):
    a = layer()
    got, origin = obscurandelle.render(a, **params)
    want, want_origin = cli_render(a, *args)
    assert origin == want_origin
    assert got.dtype == np.uint8 and got.shape == want.shape
    assert np.array_equal(got, want)


def test_depths_and_rgb_with_alpha_read_as_the_same_layer():
    a = layer()
    want, origin = obscurandelle.render(a, resize_layer=True)
    wide, o16 = obscurandelle.render(a.astype(np.uint16) * 257, resize_layer=True)
    assert wide.dtype == np.uint16 and o16 == origin
    assert np.array_equal(wide // 257, want) and np.all(wide % 257 == 0)
    srgb = a.astype(np.float32) / 255
    flt, of = obscurandelle.render(srgb, linear=False, resize_layer=True)
    assert flt.dtype == np.float32 and of == origin
    assert np.array_equal(np.rint(flt * 255).astype(np.uint8), want)
    rgb, _ = obscurandelle.render(np.ascontiguousarray(a[..., :3]), alpha=0.5)
    half = a.copy()
    half[..., 3] = 128
    assert np.array_equal(rgb, obscurandelle.render(half)[0])


def test_keyframes_interpolate_as_the_command_line_does():
    a = layer()
    frames = obscurandelle.render_sequence(a, [1, 2, 3], light={1: (0, 0), 3: (80, 48)},
                                           opacity={1: 20, 3: 80}, resize_layer=True)
    for frame, (got, origin) in zip([1, 2, 3], frames):
        want, want_origin = cli_render(a, "--resize-layer", "--light",
                                       f"{40 * (frame - 1)},{24 * (frame - 1)}",
                                       "--opacity", str(20 + 30 * (frame - 1)))
        assert origin == want_origin
        assert np.array_equal(got, want), frame
    with pytest.raises(ValueError, match="render_sequence"):
        obscurandelle.render(a, opacity={1: 20})
    with pytest.raises(ValueError, match="one layer a frame"):
        obscurandelle.render_sequence([a, a], [1, 2, 3])


@pytest.mark.parametrize("call,error,message", [
    (lambda a: obscurandelle.render(a, opacty=50), ValueError, r"did you mean opacity"),
    (lambda a: obscurandelle.render(a, opacity=300), ValueError, r"outside the accepted range"),
    (lambda a: obscurandelle.render(a, render="glas"), ValueError, r"glass-edge"),
    (lambda a: obscurandelle.render(a.astype(np.int32)), TypeError, r"uint8, uint16 or float32"),
    (lambda a: obscurandelle.render(a[..., :2].copy()), ValueError, r"3 \(RGB\) or 4"),
    (lambda a: obscurandelle.render(a, effect="/nowhere/lib.so"), RuntimeError,
     r"cannot load the effect library /nowhere/lib.so"),
])
def test_errors_are_exceptions_with_our_messages(call, error, message):
    with pytest.raises(error, match=message):
        call(layer())


def test_the_effect_is_found_as_the_command_line_finds_it(monkeypatch):
    assert os.path.basename(obscurandelle.effect_path()) == "libObscurandelle.so"
    assert obscurandelle.effect_path(effect="/x/lib.so") == "/x/lib.so"
    monkeypatch.setenv("OBSCURANDELLE_EFFECT", "/y/lib.so")
    with pytest.raises(RuntimeError, match="/y/lib.so"):
        obscurandelle.effect_path()


def test_renders_release_the_interpreter():
    """A thread keeps counting while another renders a large layer."""
    big = np.zeros((1500, 1500, 4), np.uint8)
    big[300:1200, 300:1200] = (200, 50, 50, 255)
    ticks, done = [0], threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    before = ticks[0]
    obscurandelle.render(big, softness=40, resize_layer=True)
    during = ticks[0] - before
    done.set()
    counter.join()
    assert during > 1000
