// The anchor of the desktop benchmark: the smallest GLFW + Dear ImGui window,
// built with the same toolkit library, backends and compiler flags as vorda,
// and its context made the same way (EGL first, else GLX).
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

int main() {
    if (!glfwInit()) return 1;
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "anchor");
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    GLFWwindow* w = glfwCreateWindow(1100, 720, "anchor", nullptr, nullptr);
    if (!w) {
        glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
        w = glfwCreateWindow(1100, 720, "anchor", nullptr, nullptr);
    }
    if (!w) return 1;
    glfwMakeContextCurrent(w);
    glfwSwapInterval(1);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(w, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    bool first = true;
    while (!glfwWindowShouldClose(w)) {
        if (first) glfwPollEvents(); else glfwWaitEvents();
        first = false;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::Begin("anchor");
        ImGui::TextUnformatted("hello");
        ImGui::End();
        ImGui::Render();
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(w);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwTerminate();
    return 0;
}
