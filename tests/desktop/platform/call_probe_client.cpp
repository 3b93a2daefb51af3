// A stand-in for a call app in the call probe's tests, copied under the name of the app it plays:
//
//   call_probe_client (--record <source> | --play <sink> | --none) [--title <window title>]
//
// Records from a source (or plays silence into a sink) through PulseAudio, and optionally shows an X11
// window with that title and its pid. SIGUSR1 corks the stream, SIGUSR2 uncorks it; SIGTERM ends it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The signal handler writes these two flags and the loop in main reads them; volatile sig_atomic_t
// is the type the language lets a handler store to. g_corked holds the state last asked for, not
// what the stream is in.
volatile std::sig_atomic_t g_corked = 0;
volatile std::sig_atomic_t g_stop = 0;

// Only stores a flag, because PulseAudio calls take locks and must not be made from a handler. The
// loop in main acts on it at its next round, about 10 ms later at most when idle.
void on_signal(int signal) {
    if (signal == SIGUSR1) g_corked = 1;
    else if (signal == SIGUSR2) g_corked = 0;
    else g_stop = 1;
}

// Runs on the PulseAudio loop's thread and throws the audio away. Each fragment has to be dropped
// before the next peek can move on. Zero bytes means the buffer is empty, where a drop is not
// allowed, so the loop ends first; a hole in the data has a size but no pointer and is dropped
// like the rest.
void on_read(pa_stream *stream, std::size_t, void *) {
    const void *data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0)
        pa_stream_drop(stream);
}

// Fills exactly what the server asks for; zero bytes are silence in the signed format main picks.
// With no free callback given, PulseAudio copies the data, so the vector may die on return.
void on_write(pa_stream *stream, std::size_t bytes, void *) {
    std::vector<char> silence(bytes, 0);
    pa_stream_write(stream, silence.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

// Wakes the pa_threaded_mainloop_wait in main, which then reads the new state itself.
void on_state(pa_context *, void *loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0); }

void show_window(Display *display, const std::string &title) {
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char *>(title.data()),
                    static_cast<int>(title.size()));
    // Xlib takes format 32 properties as an array of long, even where long is 64 bits wide, so the
    // pid must not be passed as a 32-bit integer.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
    XMapWindow(display, window);
    // Nothing later in main talks to X until the display closes, so without this the requests
    // could stay in Xlib's buffer and the window never appear.
    XSync(display, False);
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = "--none", device, title;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // A flag that ends the line has no value and is passed over. With "--record mic --title
        // Call", i = 1 takes "mic" and i = 3 takes "Call".
        if (flag == "--none" || i + 1 >= argc) continue;
        const std::string value = argv[++i];
        if (flag == "--title") title = value;
        else {
            mode = flag;
            device = value;
        }
    }
    // Installed before the window and the stream exist, since the default action of all three
    // signals would end the process.
    std::signal(SIGUSR1, on_signal);
    std::signal(SIGUSR2, on_signal);
    std::signal(SIGTERM, on_signal);

    Display *display = nullptr;
    if (!title.empty()) {
        display = XOpenDisplay(nullptr);
        if (!display) {
            std::fprintf(stderr, "no X display\n");
            return 2;
        }
        show_window(display, title);
    }

    pa_threaded_mainloop *loop = pa_threaded_mainloop_new();
    pa_context *context = pa_context_new(pa_threaded_mainloop_get_api(loop), "call probe client");
    pa_context_set_state_callback(context, on_state, loop);
    pa_stream *stream = nullptr;
    if (mode != "--none") {
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 3;
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        // Checked with the lock held; the wait gives the lock up while it sleeps, so on_state can
        // run. It is a loop because the context passes through several states before it is ready.
        while (pa_context_get_state(context) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
                std::fprintf(stderr, "PulseAudio: %s\n", pa_strerror(pa_context_errno(context)));
                return 3;
            }
            pa_threaded_mainloop_wait(loop);
        }
        const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
        stream = pa_stream_new(context, mode == "--record" ? "call audio in" : "call audio out", &format, nullptr);
        if (mode == "--record") {
            pa_stream_set_read_callback(stream, on_read, nullptr);
            pa_stream_connect_record(stream, device.c_str(), nullptr, PA_STREAM_NOFLAGS);
        } else {
            pa_stream_set_write_callback(stream, on_write, nullptr);
            pa_stream_connect_playback(stream, device.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
        }
        pa_threaded_mainloop_unlock(loop);
    }

    // The state last requested of the server. It changes only when a request was issued, so a
    // refused one is tried again.
    int corked = 0;
    while (!g_stop) {
        if (stream && g_corked != corked) {
            // The server lists the stream before this side has its answer; until then the stream
            // cannot be corked, and the signal is acted on again next time round.
            const int wanted = g_corked;
            pa_threaded_mainloop_lock(loop);
            if (pa_operation *operation = pa_stream_cork(stream, wanted, nullptr, nullptr)) {
                pa_operation_unref(operation);
                corked = wanted;
            }
            pa_threaded_mainloop_unlock(loop);
        }
        usleep(10'000);
    }
    if (stream) {
        pa_threaded_mainloop_lock(loop);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        pa_context_disconnect(context);
        pa_threaded_mainloop_unlock(loop);
        // Stop joins the loop's thread, so the lock must already be released or the two would wait
        // for each other; freeing the loop comes after that.
        pa_threaded_mainloop_stop(loop);
    }
    pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
    if (display) XCloseDisplay(display);
    return 0;
}
