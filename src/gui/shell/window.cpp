#include "gui/shell/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "gui/shell/app.hpp"
#include "gui/shell/closing.hpp"
#include "gui/shell/desktop_integration.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/open_request.hpp"
#include "gui/shell/pending.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/icon.hpp"
#include "gui/shell/imgui_compat.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/localtime.hpp"

namespace vorda {

namespace {

std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
    g_glfw_error = description ? description : ("GLFW error " + std::to_string(code));
}

Error glfw_error(const char* what) {
    return Error(g_glfw_error.empty() ? std::string(what) : std::string(what) + ": " + g_glfw_error);
}

// The window icon's pixels, decoded from the embedded PNG.
struct IconPixels {
    int width = 0, height = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
};

IconPixels decode_window_icon() {
    std::string_view png = embedded_icon_png();
    IconPixels icon;
    int channels = 0;
    icon.pixels.reset(stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                            static_cast<int>(png.size()), &icon.width, &icon.height, &channels, 4));
    return icon;
}

void set_window_icon(GLFWwindow* window, const IconPixels& icon) {
    if (!icon.pixels) return;  // an empty icon: the desktop's default
    GLFWimage image{icon.width, icon.height, icon.pixels.get()};
    glfwSetWindowIcon(window, 1, &image);
}

// The window and its GL context: through EGL where the system has it, else
// through GLX. To choose a GLX framebuffer configuration the toolkit asks
// about each one the X server offers (Xvfb offers 840), and Mesa checks every
// such question against the whole list; that and GLX's slower first swap
// cost about 65 ms of start-up that EGL does not. Without EGL, or with one
// that cannot make the context, the window is made again through GLX.
GLFWwindow* create_window() {
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    if (GLFWwindow* window = glfwCreateWindow(1100, 720, kProgramTitle, nullptr, nullptr)) return window;
    g_glfw_error.clear();  // the GLX attempt's reason is the one to give
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
    return glfwCreateWindow(1100, 720, kProgramTitle, nullptr, nullptr);
}

void apply_style(float zoom) {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(zoom);
    ImGui::GetStyle() = style;
}

// The font atlas on the GPU. The renderer backend would upload it as RGBA
// with white colour bits, four bytes a texel; a one-channel texture read
// through a swizzle as (1, 1, 1, coverage) samples to the same colours from a
// quarter of the bytes, and the atlas never makes its RGBA copy. Without
// texture swizzles (before OpenGL 3.3) the RGBA form is uploaded.
class FontTexture {
public:
    void upload(ImFontAtlas& atlas) {
        destroy();
        GLint last_texture = 0, last_alignment = 4;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &last_alignment);
        glGenTextures(1, &id_);
        glBindTexture(GL_TEXTURE_2D, id_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        if (has_swizzle()) {
            atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows of any width
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
            const GLint white_with_coverage[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
            glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_coverage);
        } else {
            atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, last_alignment);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
        atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id_)));
    }
    void destroy() {
        if (id_) glDeleteTextures(1, &id_);
        id_ = 0;
    }

private:
    bool has_swizzle() {
        if (swizzle_ < 0) {
            GLint major = 0, minor = 0;
            glGetIntegerv(GL_MAJOR_VERSION, &major);
            glGetIntegerv(GL_MINOR_VERSION, &minor);
            swizzle_ = major > 3 || (major == 3 && minor >= 3) || glfwExtensionSupported("GL_ARB_texture_swizzle");
        }
        return swizzle_ > 0;
    }
    GLuint id_ = 0;
    int swizzle_ = -1;  // unknown until a context is current
};

// The renderer backend's shaders and buffers. Making them also uploads the
// atlas in the backend's RGBA form: it is handed a one-texel white atlas for
// that instead (the backend keeps that texture and deletes it at shutdown),
// and FontTexture uploads the real one.
void create_renderer_objects(ImFontAtlas& atlas) {
    static unsigned int white_texel = 0xFFFFFFFFu;
    unsigned int* rgba = atlas.TexPixelsRGBA32;
    int w = atlas.TexWidth, h = atlas.TexHeight;
    atlas.TexPixelsRGBA32 = &white_texel;
    atlas.TexWidth = atlas.TexHeight = 1;
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    atlas.TexPixelsRGBA32 = rgba;
    atlas.TexWidth = w;
    atlas.TexHeight = h;
}

// What the first frame needs that no window or GL context is needed to make:
// the application (settings, profiles, language, the start-up jobs), the font
// atlas (rasterised, its one-channel pixels ready for the upload) and the icon's
// pixels.
struct StartupParts {
    std::unique_ptr<GuiApp> app;
    FontFiles files;
    std::unique_ptr<ImFontAtlas> atlas;
    IconPixels icon;
};

void make_startup_parts(StartupParts& out, const WakeHandle& waker) {
    out.app = create_app(waker);
    out.files = find_font_files();
    out.atlas = make_font_atlas(out.files, out.app->zoom);
    out.icon = decode_window_icon();
}

// Makes the parts on a thread of their own while the window system and the GL
// driver start on this one; join() hands them over. The toolkit has no context while the thread
// runs (its allocator reads the current context), so the context is created
// only after join().
class StartupBuilder {
public:
    explicit StartupBuilder(WakeHandle waker) : waker_(std::move(waker)) {
        try {
            thread_ = std::thread([this] { make_startup_parts(parts_, waker_); });
        } catch (const std::system_error&) {
            make_startup_parts(parts_, waker_);  // no thread: made here, in turn
        }
    }
    StartupBuilder(const StartupBuilder&) = delete;
    StartupBuilder& operator=(const StartupBuilder&) = delete;
    ~StartupBuilder() { wait(); }

    StartupParts& join() {
        wait();
        return parts_;
    }

private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    WakeHandle waker_;
    StartupParts parts_;
    std::thread thread_;
};

// Whether an input event came since the last look. The callbacks are set
// before the toolkit's backend sets its own, which call these first.
bool g_input_seen = false;

void watch_input(GLFWwindow* window) {
    glfwSetKeyCallback(window, [](GLFWwindow*, int key, int, int action, int) {
        g_input_seen = true;
        if (action == GLFW_REPEAT || key < 0) return;  // the toolkit makes its own repeats
        ModifierKey modifier = ModifierKey::None;
        if (key == GLFW_KEY_LEFT_CONTROL || key == GLFW_KEY_RIGHT_CONTROL) modifier = ModifierKey::Ctrl;
        if (key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT) modifier = ModifierKey::Shift;
        if (key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT) modifier = ModifierKey::Alt;
        if (key == GLFW_KEY_LEFT_SUPER || key == GLFW_KEY_RIGHT_SUPER) modifier = ModifierKey::Super;
        note_key_event(key, action == GLFW_PRESS, modifier);
    });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned) { g_input_seen = true; });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int, int, int) { g_input_seen = true; });
    glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { g_input_seen = true; });
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { g_input_seen = true; });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { g_input_seen = true; });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { g_input_seen = true; });
}

// Files dropped on the window, taken by the next frame.
std::vector<std::filesystem::path> g_dropped;

void watch_drops(GLFWwindow* window) {
    glfwSetDropCallback(window, [](GLFWwindow*, int count, const char** paths) {
        for (int i = 0; i < count; ++i)
            if (paths[i]) g_dropped.emplace_back(paths[i]);
        g_input_seen = true;
    });
}

// Whether the toolkit still holds input events for later frames. From 1.87
// on (Debian 13) it spreads a key's press, its character and its release
// over frames of their own, so a burst of typing can outlast the frame that
// took it; the window must keep drawing until the queue is empty, or the
// last characters wait for the next mouse move. On Debian 12's 1.86 the
// key events noted for it wait the same way (imgui_compat.hpp).
bool toolkit_input_waiting() {
#if IMGUI_VERSION_NUM >= 18700
    return GImGui && GImGui->InputEventsQueue.Size > 0;
#else
    return key_events_waiting();
#endif
}

bool take_input_seen() {
    bool seen = g_input_seen;
    g_input_seen = false;
    return seen;
}

// The first gamepad GLFW has a mapping for, as that mapping reads it.
std::optional<GamepadState> read_gamepad() {
    for (int j = GLFW_JOYSTICK_1; j <= GLFW_JOYSTICK_LAST; ++j) {
        GLFWgamepadstate raw;
        if (!glfwJoystickIsGamepad(j) || !glfwGetGamepadState(j, &raw)) continue;
        GamepadState pad;
        for (size_t b = 0; b < pad.buttons.size(); ++b) pad.buttons[b] = raw.buttons[b] == GLFW_PRESS;
        for (size_t a = 0; a < pad.axes.size(); ++a) pad.axes[a] = raw.axes[a];
        return pad;
    }
    return std::nullopt;
}

// A gamepad sends the window no events: while one is connected, the wait
// looks at it this often, and a frame follows a press, a release or a
// button held down (the toolkit repeats a held direction).
constexpr std::chrono::milliseconds kGamepadLook{33};

bool pad_at_rest(const GamepadState& pad) {
    for (bool b : pad.buttons)
        if (b) return false;
    return std::abs(pad.axes[0]) < 0.25f && std::abs(pad.axes[1]) < 0.25f;
}

// Whether the pad asks for a frame: it changed, or something on it is held.
bool pad_wants_frame(const std::optional<GamepadState>& before, const std::optional<GamepadState>& now) {
    if (before.has_value() != now.has_value()) return true;
    if (!now) return false;
    return !pad_at_rest(*now) || !pad_at_rest(*before);
}

// Waits as the plan says; true when input (or a wake request) ended the
// wait before its time.
bool wait_for_next_frame(const FrameWait& wait, std::optional<GamepadState>& pad) {
    if (wait.poll) {
        glfwPollEvents();
        return false;
    }
    for (;;) {
        std::optional<GamepadState> before = pad;
        bool watching_pad = before.has_value();
        std::optional<MonotonicTime> until = wait.until;
        bool pad_look = false;
        if (watching_pad) {
            auto look = monotonic_now() + kGamepadLook;
            if (!until || look < *until) {
                until = look;
                pad_look = true;
            }
        }
        if (!until) {
            glfwWaitEvents();
            return true;
        }
        // At least a millisecond: a time that has just passed must not make the wait a busy loop.
        auto left = std::chrono::duration<double>(*until - monotonic_now()).count();
        glfwWaitEventsTimeout(left > 0.001 ? left : 0.001);
        bool early = monotonic_now() < *until;
        pad = read_gamepad();
        if (pad_wants_frame(before, pad)) return true;
        if (early || !pad_look) return early;
    }
}

// Set by the requests folder's watcher (its own thread): requests wait there.
std::atomic<bool> g_requests_arrived{false};

// Takes the requests waiting in the folder, and comes to the front for them.
void take_waiting_requests(GLFWwindow* window, GuiApp& app, const std::filesystem::path& folder) {
    std::vector<TakenRequest> taken = take_open_requests(folder);
    if (taken.empty()) return;
    for (TakenRequest& t : taken) {
        if (t.text.ok()) {
            log_line("Open request taken: " + t.name);
            accept_open_request(app.state, *t.text);
        } else {
            log_line(t.name + ": " + t.text.error().full());
        }
    }
    glfwRestoreWindow(window);
    glfwFocusWindow(window);
    glfwRequestWindowAttention(window);
}

}  // namespace

Status run_gui(const GuiStart& start) {
    install_desktop_integration();

    // The window system starts while this is the program's only thread: the
    // X input method it opens reads its compose table a character at a time,
    // and stdio locks each of those reads once a second thread exists.
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return glfw_error("Cannot start the window system");

    // The start-up thread's parts are made while the GL driver loads.
    auto waker = std::make_shared<Waker>([] { glfwPostEmptyEvent(); });
    StartupBuilder builder(waker);

    // Stops the start-up jobs of a program that opens no window.
    auto abandon = [&](Error e) -> Status {
        StartupParts& parts = builder.join();
        cancel_all_jobs(parts.app->jobs);
        waker->shut_down();
        parts.app.reset();
        return e;
    };

    glfwWindowHintString(GLFW_X11_CLASS_NAME, "vorda");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "vorda");
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = create_window();
    if (!window) {
        Error e = glfw_error("Cannot open the window");
        Status s = abandon(std::move(e));
        glfwTerminate();
        return s;
    }
    glfwSetWindowSizeLimits(window, 720, 480, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    StartupParts& parts = builder.join();
    std::unique_ptr<GuiApp> app = std::move(parts.app);
    float applied_zoom = app->zoom;
    if (start.request) accept_open_request(app->state, *start.request);
    // Other starts hand their requests over through the folder; the watcher
    // wakes the sleeping window when one arrives (and those that came while
    // it started are taken in the first frame).
    OpenRequestWatcher request_watcher;
    if (start.request_folder) {
        Status watching = request_watcher.start(*start.request_folder, [waker] {
            g_requests_arrived = true;
            waker->request_repaint();
        });
        if (!watching) log_line("Open requests of other starts are not taken: " + watching.error().full());
        g_requests_arrived = true;
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext(parts.atlas.get());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini anywhere
    io.LogFilename = nullptr;
    io.FontAllowUserScaling = false;
    enable_navigation(io);
    apply_style(applied_zoom);
    watch_input(window);
    watch_drops(window);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    create_renderer_objects(*io.Fonts);
    FontTexture font_texture;
    font_texture.upload(*io.Fonts);

    // The toolkit settles hover and layout over a frame or two after input.
    FrameWaitInput plan;
    plan.extra_frames = 2;
    FrameWait wait{true, std::nullopt};
    std::optional<GamepadState> pad = read_gamepad();
    // A close asked while a change waits behind another program's
    // config.lock, or while an operation is past its point of no return,
    // keeps the window open, saying so, until the change is saved and the
    // operation's outcome recorded, or the user quits without them
    // (closing.hpp).
    auto close_now = [&] {
        if (!glfwWindowShouldClose(window)) return false;
        if (ask_to_close(*app)) return true;
        glfwSetWindowShouldClose(window, GLFW_FALSE);
        owe_frames_to_input(plan);
        return false;
    };
    while (!close_now()) {
        if (wait_for_next_frame(wait, pad)) plan.extra_frames = std::max(plan.extra_frames, 1);
        // Also input taken by a poll between frames that were drawn at once.
        if (take_input_seen()) owe_frames_to_input(plan);
        if (start.request_folder && g_requests_arrived.exchange(false)) {
            take_waiting_requests(window, *app, *start.request_folder);
            owe_frames_to_input(plan);
        }
        if (close_now()) break;
        if (app->zoom != applied_zoom) {
            applied_zoom = app->zoom;
            build_fonts(*io.Fonts, parts.files, applied_zoom);
            apply_style(applied_zoom);
            font_texture.upload(*io.Fonts);
        }
        FrameMark before = frame_mark(*app);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        pad = read_gamepad();
        feed_navigation_input(backend_reads_gamepad() ? std::nullopt : pad);
        ImGui::NewFrame();

        FrameInput in;
        in.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
        in.now = monotonic_now();
        in.local_now = local_now();
        in.dropped.swap(g_dropped);
        frame_logic(*app, in);
        draw_main_window(*app);
        bool again = frame_after_draw(*app);

        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        if (parts.icon.pixels) {
            // The icon, a large property for the window manager, follows the first frame.
            set_window_icon(window, parts.icon);
            parts.icon = {};
        }
        if (closing_done(app->state)) break;

        if (toolkit_input_waiting()) owe_frames_to_input(plan);
        plan.changed = again || !(frame_mark(*app) == before);
        plan.animating = take_animation_request();
        plan.now = monotonic_now();
        plan.deadline = next_timer_deadline(*app);
        if (auto asked = take_frame_time_request(); asked && (!plan.deadline || *asked < *plan.deadline))
            plan.deadline = asked;
        wait = plan_frame_wait(plan);
    }

    // What the user chose to quit without is logged and said once more.
    if (std::string lost = report_left_at_exit(*app); !lost.empty()) std::fprintf(stderr, "%s\n", lost.c_str());
    // Running jobs are asked to stop; those that end later find the wake
    // handle shut and their results dropped.
    request_watcher.stop();
    cancel_all_jobs(app->jobs);
    waker->shut_down();
    app.reset();
    font_texture.destroy();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    parts.atlas.reset();  // the context only borrowed it
    glfwDestroyWindow(window);
    glfwTerminate();
    return {};
}

}  // namespace vorda
