/*
 * Opens the program's window, sets up the toolkit and runs the frame loop until the window is
 * closed. Each pass takes input, applies a changed zoom, runs the frame's logic, draws and
 * presents. The loop sleeps when nothing is due and is woken by input or by the waker handed to
 * the app. Teardown order matters: jobs and waker stop first, then the app, the toolkit and the
 * window go.
 */
#include "gui/mod/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "gui/mod/app.hpp"
#include "gui/mod/desktop_integration.hpp"
#include "gui/mod/fonts.hpp"
#include "gui/mod/frame.hpp"
#include "gui/mod/main_window.hpp"
#include "gui/mod/icon.hpp"
#include "gui/mod/widgets.hpp"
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

void set_window_icon(GLFWwindow* window) {
    std::string_view png = embedded_icon_png();
    int w = 0, h = 0, channels = 0;
    // The 4 asks for RGBA whatever the file holds, which is the layout GLFWimage expects.
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                  static_cast<int>(png.size()), &w, &h, &channels, 4);
    if (!pixels) return;  // an empty icon: the desktop's default
    GLFWimage image{w, h, pixels};
    glfwSetWindowIcon(window, 1, &image);
    // GLFW has copied the image by now, so the pixels can go.
    stbi_image_free(pixels);
}

void apply_zoom(const FontFiles& files, float zoom) {
    ImGuiIO& io = ImGui::GetIO();
    build_fonts(*io.Fonts, files, zoom);
    // Scaling starts from a fresh style because ScaleAllSizes multiplies what it finds: going from
    // 1.25 to 1.5 on the live style would give about 1.875.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(zoom);
    ImGui::GetStyle() = style;
}

}  // namespace

Status run_gui() {
    install_desktop_integration();

    // Set before glfwInit so that a failing start can already report its message.
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return glfw_error("Cannot start the window system");
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "vorda");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "vorda");
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = glfwCreateWindow(1100, 720, kProgramTitle, nullptr, nullptr);
    if (!window) {
        // The error is built before glfwTerminate, so nothing reported during the shutdown can
        // replace its text.
        Error e = glfw_error("Cannot open the window");
        glfwTerminate();
        return e;
    }
    glfwSetWindowSizeLimits(window, 720, 480, GLFW_DONT_CARE, GLFW_DONT_CARE);
    set_window_icon(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini anywhere
    io.LogFilename = nullptr;
    io.FontAllowUserScaling = false;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // GLSL 1.30 belongs to OpenGL 3.0, the version requested for the window; the two change
    // together.
    ImGui_ImplOpenGL3_Init("#version 130");

    // glfwPostEmptyEvent may be called from any thread and ends the wait in the loop below, so a
    // wake leads to a new frame without input.
    auto waker = std::make_shared<Waker>([] { glfwPostEmptyEvent(); });
    std::unique_ptr<GuiApp> app = create_app(waker);

    FontFiles files = find_font_files();
    float applied_zoom = app->zoom;
    apply_zoom(files, applied_zoom);

    int extra_frames = 2;  // the toolkit settles hover and layout over a frame or two
    while (!glfwWindowShouldClose(window)) {
        // One event gives two frames: the wait ends and sets 2, the first frame lowers it to 1,
        // the second to 0, and the loop sleeps again.
        if (extra_frames > 0) {
            glfwPollEvents();
        } else {
            glfwWaitEvents();
            extra_frames = 2;
        }
        if (glfwWindowShouldClose(window)) break;
        // Done between frames, since the font atlas must not change after NewFrame. The texture is
        // rebuilt too, or the old glyph image would be drawn with the new coordinates.
        if (app->zoom != applied_zoom) {
            applied_zoom = app->zoom;
            apply_zoom(files, applied_zoom);
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();

        FrameInput in;
        in.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
        in.now = monotonic_now();
        in.local_now = local_now();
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

        if (take_animation_request()) {
            // Something moves (a spinner): the next frame comes in about 1/30 s.
            glfwWaitEventsTimeout(1.0 / 30.0);
            // The timed wait has already passed, or input cut it short, so the next pass must poll
            // and not block.
            extra_frames = 1;
        } else if (again) {
            extra_frames = 1;
        } else if (extra_frames > 0) {
            --extra_frames;
        }
    }

    // Running jobs are asked to stop; those that end later find the wake
    // handle shut and their results dropped.
    cancel_all_jobs(app->jobs);
    waker->shut_down();
    app.reset();
    // The renderer frees its OpenGL objects while the window's context still exists, and both
    // backends go before the ImGui context they are attached to.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return {};
}

}  // namespace vorda
