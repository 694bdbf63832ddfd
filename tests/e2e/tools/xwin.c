// qel-xwin: the few window-manager actions the end-to-end tests need on a bare
// X server (Xvfb without a window manager).
//
//   qel-xwin list [--pid P]              JSON array of the process's top-level windows; "iconic": the
//                                        window asked to be mapped minimized (WM_HINTS initial_state
//                                        IconicState), which a bare X server maps like any other
//   qel-xwin close --pid P               WM_DELETE_WINDOW to its main window, as a WM's close button does
//   qel-xwin key --pid P SPEC...         focus the main window, then press keys via XTEST ("F5", "ctrl+r", "alt+Left")
//   qel-xwin click --pid P X Y           left click at window-relative coordinates via XTEST
//   qel-xwin screenshot [--pid P] FILE   the screen, or the process's main window, as a PNG
//   qel-xwin pixel --pid P X Y           the colour at window-relative coordinates, as RRGGBB
//   qel-xwin watch-iconify               until killed: a JSON line {"iconify": ID} for each request of
//                                        a window to be minimized (WM_CHANGE_STATE to IconicState), which
//                                        on a bare X server reaches nobody else; {"ready": true} first
//
// "Top-level windows of a process": direct children of the root window with
// _NET_WM_PID equal to the pid, not override-redirect (menus, tooltips), and not
// GDK's unmapped client-leader window (a window that is its own WM_CLIENT_LEADER).
// The main window is the first of them that is viewable, else the first one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <time.h>

typedef struct {
  Window id;
  char title[512];
  int viewable;
  int iconic;
  int x, y, width, height;
} TopLevel;

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static int window_cardinal(Display* dpy, Window w, Atom prop, Atom type, unsigned long* out) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) != Success)
    return 0;
  int ok = data && n == 1 && format == 32;
  if (ok) *out = *(unsigned long*)data;
  if (data) XFree(data);
  return ok;
}

static void window_title(Display* dpy, Window w, char* out, size_t size) {
  out[0] = 0;
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(dpy, w, net_name, 0, 4096, False, utf8, &actual, &format, &n, &after, &data) == Success &&
      data && format == 8) {
    snprintf(out, size, "%.*s", (int)n, (char*)data);
  } else {
    char* name = NULL;
    if (XFetchName(dpy, w, &name) && name) {
      snprintf(out, size, "%s", name);
      XFree(name);
    }
  }
  if (data) XFree(data);
}

static int collect(Display* dpy, long pid, TopLevel* out, int max) {
  Window root = DefaultRootWindow(dpy), parent, *children = NULL;
  unsigned int count = 0;
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom leader_atom = XInternAtom(dpy, "WM_CLIENT_LEADER", False);
  int found = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && found < max; i++) {
    Window w = children[i];
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, w, &attrs)) continue;
    if (attrs.override_redirect || attrs.class != InputOutput) continue;
    unsigned long value;
    if (pid >= 0 && !(window_cardinal(dpy, w, pid_atom, XA_CARDINAL, &value) && (long)value == pid)) continue;
    if (window_cardinal(dpy, w, leader_atom, XA_WINDOW, &value) && value == w) continue;
    TopLevel* t = &out[found++];
    t->id = w;
    window_title(dpy, w, t->title, sizeof t->title);
    t->viewable = attrs.map_state == IsViewable;
    XWMHints* hints = XGetWMHints(dpy, w);
    t->iconic = hints && (hints->flags & StateHint) && hints->initial_state == IconicState;
    if (hints) XFree(hints);
    Window child;
    XTranslateCoordinates(dpy, w, root, 0, 0, &t->x, &t->y, &child);
    t->width = attrs.width;
    t->height = attrs.height;
  }
  if (children) XFree(children);
  return found;
}

static int main_window(Display* dpy, long pid, TopLevel* out) {
  TopLevel all[64];
  int n = collect(dpy, pid, all, 64);
  for (int i = 0; i < n; i++)
    if (all[i].viewable) {
      *out = all[i];
      return 1;
    }
  if (n > 0) {
    *out = all[0];
    return 1;
  }
  fprintf(stderr, "qel-xwin: no top-level window for pid %ld\n", pid);
  return 0;
}

static void print_json_string(const char* s) {
  putchar('"');
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') printf("\\%c", c);
    else if (c < 0x20) printf("\\u%04x", c);
    else putchar(c);
  }
  putchar('"');
}

static int cmd_list(Display* dpy, long pid) {
  TopLevel all[64];
  int n = collect(dpy, pid, all, 64);
  printf("[");
  for (int i = 0; i < n; i++) {
    printf("%s{\"id\":%lu,\"title\":", i ? "," : "", (unsigned long)all[i].id);
    print_json_string(all[i].title);
    printf(",\"viewable\":%s,\"iconic\":%s,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}",
           all[i].viewable ? "true" : "false", all[i].iconic ? "true" : "false", all[i].x, all[i].y, all[i].width,
           all[i].height);
  }
  printf("]\n");
  return 0;
}

static int cmd_close(Display* dpy, long pid) {
  TopLevel t;
  if (!main_window(dpy, pid, &t)) return 1;
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = t.id;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, t.id, False, NoEventMask, &ev);
  XSync(dpy, False);
  return 0;
}

// Without a window manager nobody hands out the focus; do what a WM would on a click.
static int focus(Display* dpy, long pid, TopLevel* t) {
  if (!main_window(dpy, pid, t)) return 0;
  if (!t->viewable) {
    fprintf(stderr, "qel-xwin: window of pid %ld is not viewable\n", pid);
    return 0;
  }
  XRaiseWindow(dpy, t->id);
  XSetInputFocus(dpy, t->id, RevertToParent, CurrentTime);
  XSync(dpy, False);
  pause_ms(150);
  return 1;
}

static int press_spec(Display* dpy, const char* spec) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s", spec);
  KeyCode codes[8];
  int n = 0;
  for (char* part = strtok(buf, "+"); part && n < 8; part = strtok(NULL, "+")) {
    KeySym sym;
    if (!strcasecmp(part, "ctrl")) sym = XK_Control_L;
    else if (!strcasecmp(part, "alt")) sym = XK_Alt_L;
    else if (!strcasecmp(part, "shift")) sym = XK_Shift_L;
    else if (!strcasecmp(part, "super")) sym = XK_Super_L;
    else sym = XStringToKeysym(part);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) {
      fprintf(stderr, "qel-xwin: unknown key '%s'\n", part);
      return 0;
    }
    codes[n++] = code;
  }
  for (int i = 0; i < n; i++) XTestFakeKeyEvent(dpy, codes[i], True, CurrentTime);
  XSync(dpy, False);
  pause_ms(30);
  for (int i = n - 1; i >= 0; i--) XTestFakeKeyEvent(dpy, codes[i], False, CurrentTime);
  XSync(dpy, False);
  pause_ms(30);
  return 1;
}

static int cmd_key(Display* dpy, long pid, int argc, char** argv) {
  TopLevel t;
  if (!focus(dpy, pid, &t)) return 1;
  for (int i = 0; i < argc; i++)
    if (!press_spec(dpy, argv[i])) return 1;
  return 0;
}

static int cmd_click(Display* dpy, long pid, int x, int y) {
  TopLevel t;
  if (!focus(dpy, pid, &t)) return 1;
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), t.x + x, t.y + y, CurrentTime);
  XSync(dpy, False);
  pause_ms(50);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  pause_ms(30);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  return 0;
}

static int cmd_pixel(Display* dpy, long pid, int x, int y) {
  TopLevel t;
  if (!main_window(dpy, pid, &t)) return 1;
  if (x < 0 || y < 0 || x >= t.width || y >= t.height) {
    fprintf(stderr, "qel-xwin: %d,%d lies outside the window\n", x, y);
    return 1;
  }
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), t.x + x, t.y + y, 1, 1, AllPlanes, ZPixmap);
  if (!img) {
    fprintf(stderr, "qel-xwin: cannot read the screen\n");
    return 1;
  }
  unsigned long p = XGetPixel(img, 0, 0);
  printf("%02lx%02lx%02lx\n", (p & img->red_mask) >> __builtin_ctzl(img->red_mask),
         (p & img->green_mask) >> __builtin_ctzl(img->green_mask),
         (p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
  XDestroyImage(img);
  return 0;
}

// The whole screen, or with a pid only its main window's rectangle.
static int cmd_screenshot(Display* dpy, long pid, const char* path) {
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  int left = 0, top = 0, width = attrs.width, height = attrs.height;
  if (pid >= 0) {
    TopLevel t;
    if (!main_window(dpy, pid, &t)) return 1;
    left = t.x < 0 ? 0 : t.x;
    top = t.y < 0 ? 0 : t.y;
    width = t.width < attrs.width - left ? t.width : attrs.width - left;
    height = t.height < attrs.height - top ? t.height : attrs.height - top;
  }
  XImage* img = XGetImage(dpy, root, left, top, width, height, AllPlanes, ZPixmap);
  if (!img) {
    fprintf(stderr, "qel-xwin: cannot read the screen\n");
    return 1;
  }
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pix);
  int stride = gdk_pixbuf_get_rowstride(pix);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      unsigned long p = XGetPixel(img, x, y);
      guchar* d = pixels + y * stride + x * 3;
      d[0] = (p & img->red_mask) >> __builtin_ctzl(img->red_mask);
      d[1] = (p & img->green_mask) >> __builtin_ctzl(img->green_mask);
      d[2] = (p & img->blue_mask) >> __builtin_ctzl(img->blue_mask);
    }
  XDestroyImage(img);
  GError* error = NULL;
  int ok = gdk_pixbuf_save(pix, path, "png", &error, NULL);
  g_object_unref(pix);
  if (!ok) {
    fprintf(stderr, "qel-xwin: %s\n", error ? error->message : "cannot write the PNG");
    return 1;
  }
  return 0;
}

// What a window manager would hear: a client asks to be minimized by sending
// WM_CHANGE_STATE to the root window (ICCCM 4.1.4), with the substructure
// masks, so anyone selecting substructure notification there gets it too.
static int cmd_watch_iconify(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  Atom change_state = XInternAtom(dpy, "WM_CHANGE_STATE", False);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);
  printf("{\"ready\":true}\n");
  fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == change_state && ev.xclient.format == 32 &&
        ev.xclient.data.l[0] == IconicState) {
      printf("{\"iconify\":%lu}\n", (unsigned long)ev.xclient.window);
      fflush(stdout);
    }
  }
  return 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: qel-xwin list [--pid P] | close --pid P | key --pid P SPEC... | click --pid P X Y | "
          "screenshot [--pid P] FILE | pixel --pid P X Y | watch-iconify\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* cmd = argv[1];
  long pid = -1;
  int rest = 2;
  if (argc >= 4 && !strcmp(argv[2], "--pid")) {
    pid = strtol(argv[3], NULL, 10);
    rest = 4;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "qel-xwin: cannot open display '%s'\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 3;
  }
  int status;
  if (!strcmp(cmd, "list")) status = cmd_list(dpy, pid);
  else if (!strcmp(cmd, "close") && pid >= 0) status = cmd_close(dpy, pid);
  else if (!strcmp(cmd, "key") && pid >= 0 && argc > rest) status = cmd_key(dpy, pid, argc - rest, argv + rest);
  else if (!strcmp(cmd, "click") && pid >= 0 && argc == rest + 2)
    status = cmd_click(dpy, pid, atoi(argv[rest]), atoi(argv[rest + 1]));
  else if (!strcmp(cmd, "screenshot") && argc == rest + 1) status = cmd_screenshot(dpy, pid, argv[rest]);
  else if (!strcmp(cmd, "pixel") && pid >= 0 && argc == rest + 2)
    status = cmd_pixel(dpy, pid, atoi(argv[rest]), atoi(argv[rest + 1]));
  else if (!strcmp(cmd, "watch-iconify") && argc == rest) status = cmd_watch_iconify(dpy);
  else status = usage();
  XCloseDisplay(dpy);
  return status;
}
