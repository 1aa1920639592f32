/* The least an asyncio awaitable can do for one Modbus RTU "read input registers" over a serial
 * line, for the register round-trip benchmark: no kit code.
 *
 * `Line(port, loop)` opens the terminal raw and non-blocking and registers one reader callback on
 * `loop` for the line's whole life. `line.read(slave, address, count)` writes the request and
 * returns a future of the loop; the reader callback gathers the reply and sets the future to the
 * list of register words (or to an exception for a reply that does not fit). `line.close()`
 * removes the reader and closes the terminal. One read at a time.
 *
 * Built by bench/register_roundtrip.py against the running interpreter's headers.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "modbus_crc.h"

enum { MAX_REPLY = 5 + 2 * 125 + 2 };

typedef struct {
    PyObject_HEAD
    int fd;
    PyObject *loop;
    PyObject *future;   /* the read in flight, or NULL */
    PyObject *readable; /* the bound reader callback */
    size_t expected;
    size_t got;
    uint8_t reply[MAX_REPLY];
} Line;

static void settle(Line *self, PyObject *result, PyObject *error) {
    PyObject *future = self->future;
    self->future = NULL;
    PyObject *done = PyObject_CallMethod(future, "done", NULL);
    if (done != NULL && done == Py_False) {
        PyObject *r = result != NULL ? PyObject_CallMethod(future, "set_result", "O", result)
                                     : PyObject_CallMethod(future, "set_exception", "O", error);
        Py_XDECREF(r);
    }
    Py_XDECREF(done);
    Py_DECREF(future);
    PyErr_Clear();
}

static PyObject *line_readable(PyObject *op, PyObject *unused) {
    (void)unused;
    Line *self = (Line *)op;
    uint8_t buffer[MAX_REPLY];
    ssize_t n = read(self->fd, buffer, sizeof buffer);
    if (n <= 0 || self->future == NULL) Py_RETURN_NONE; /* nothing, or bytes nobody asked for */
    size_t take = (size_t)n;
    if (take > self->expected - self->got) take = self->expected - self->got;
    memcpy(self->reply + self->got, buffer, take);
    self->got += take;
    if (self->got >= 2 && (self->reply[1] & 0x80)) self->expected = 5;
    if (self->got < self->expected) Py_RETURN_NONE;
    const size_t length = self->expected;
    const uint16_t crc = (uint16_t)(self->reply[length - 2] | (self->reply[length - 1] << 8));
    if (crc != crc16(self->reply, length - 2) || (self->reply[1] & 0x80)) {
        PyObject *error = PyObject_CallFunction(PyExc_IOError, "s", "bad reply");
        settle(self, NULL, error);
        Py_XDECREF(error);
        Py_RETURN_NONE;
    }
    const size_t count = (length - 5) / 2;
    PyObject *words = PyList_New((Py_ssize_t)count);
    for (size_t i = 0; words != NULL && i < count; ++i) {
        const long word = (self->reply[3 + 2 * i] << 8) | self->reply[4 + 2 * i];
        PyList_SET_ITEM(words, (Py_ssize_t)i, PyLong_FromLong(word));
    }
    if (words != NULL) settle(self, words, NULL);
    Py_XDECREF(words);
    Py_RETURN_NONE;
}

static PyMethodDef readable_def = {"readable", line_readable, METH_NOARGS, NULL};

static int line_init(PyObject *op, PyObject *args, PyObject *kwargs) {
    Line *self = (Line *)op;
    const char *port;
    PyObject *loop;
    (void)kwargs;
    if (!PyArg_ParseTuple(args, "sO", &port, &loop)) return -1;
    self->fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (self->fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, port);
        return -1;
    }
    struct termios tio;
    if (tcgetattr(self->fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(self->fd, TCSANOW, &tio);
    }
    Py_INCREF(loop);
    self->loop = loop;
    self->readable = PyCFunction_New(&readable_def, op);
    if (self->readable == NULL) return -1;
    PyObject *r = PyObject_CallMethod(loop, "add_reader", "iO", self->fd, self->readable);
    if (r == NULL) return -1;
    Py_DECREF(r);
    return 0;
}

static PyObject *line_read(PyObject *op, PyObject *args) {
    Line *self = (Line *)op;
    int slave, address, count;
    if (!PyArg_ParseTuple(args, "iii", &slave, &address, &count)) return NULL;
    if (self->future != NULL || count < 1 || count > 125 || self->fd < 0) {
        PyErr_SetString(PyExc_RuntimeError, "one read at a time, 1..125 registers, open line");
        return NULL;
    }
    uint8_t request[8] = {(uint8_t)slave, 4, (uint8_t)(address >> 8), (uint8_t)address, 0,
                          (uint8_t)count};
    const uint16_t crc = crc16(request, 6);
    request[6] = crc & 0xFF;
    request[7] = crc >> 8;
    PyObject *future = PyObject_CallMethod(self->loop, "create_future", NULL);
    if (future == NULL) return NULL;
    if (write(self->fd, request, sizeof request) != (ssize_t)sizeof request) {
        Py_DECREF(future);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    self->expected = 5 + 2 * (size_t)count;
    self->got = 0;
    Py_INCREF(future);
    self->future = future;
    return future;
}

static PyObject *line_close(PyObject *op, PyObject *unused) {
    (void)unused;
    Line *self = (Line *)op;
    if (self->fd >= 0) {
        PyObject *r = PyObject_CallMethod(self->loop, "remove_reader", "i", self->fd);
        Py_XDECREF(r);
        close(self->fd);
        self->fd = -1;
        Py_CLEAR(self->readable); /* it holds this line */
        if (r == NULL) return NULL;
    }
    Py_RETURN_NONE;
}

static void line_dealloc(PyObject *op) {
    Line *self = (Line *)op;
    if (self->fd >= 0) close(self->fd);
    Py_XDECREF(self->loop);
    Py_XDECREF(self->future);
    Py_XDECREF(self->readable);
    Py_TYPE(op)->tp_free(op);
}

static PyObject *line_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    (void)args;
    (void)kwargs;
    Line *self = (Line *)type->tp_alloc(type, 0);
    if (self != NULL) self->fd = -1;
    return (PyObject *)self;
}

static PyMethodDef line_methods[] = {
    {"read", line_read, METH_VARARGS, NULL},
    {"close", line_close, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject LineType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "asyncio_floor.Line",
    .tp_basicsize = sizeof(Line),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = line_new,
    .tp_init = line_init,
    .tp_dealloc = line_dealloc,
    .tp_methods = line_methods,
};

static struct PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "asyncio_floor", NULL, -1, NULL,
                                          NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_asyncio_floor(void) {
    if (PyType_Ready(&LineType) < 0) return NULL;
    PyObject *module = PyModule_Create(&floor_module);
    if (module == NULL) return NULL;
    Py_INCREF(&LineType);
    if (PyModule_AddObject(module, "Line", (PyObject *)&LineType) < 0) {
        Py_DECREF(&LineType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
