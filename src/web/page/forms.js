// The page of a web-gui application with forms: draws each form the host describes, sends the
// user's events and widget values, and applies the patches, variables and actions it answers.
//
// One element per control, marked with data-zarno-id and data-zarno-type; nonvisual controls
// (Timer, WebSocketClient and the database controls) get none, and a Timer ticks here in the
// page. Application text only ever becomes text (textContent, value, attributes that hold no
// code): nothing is parsed as markup, evaluated or inlined, so the page keeps to the host's
// Content-Security-Policy. Messages go out one at a time in order; each event is paced by the
// debounceMs and latestOnly that the host gives for it.
//
//   ZarnoForms.ready     a promise kept once the main form is drawn
//   ZarnoForms.idle()    a promise kept when no message is paced, waiting or in flight
//   ZarnoForms.forms     the drawn forms by lower-case name (for tools and tests)
(function () {
  'use strict';

  var SVG_NS = 'http://www.w3.org/2000/svg';
  var NONVISUAL = { Timer: 1, SQLite: 1, OstraDB: 1, PostgreSQL: 1, WebSocketClient: 1 };
  var PALETTES = {
    theme: ['#4f8ef7', '#f2a33a', '#3dbb7e', '#d9534f', '#9b6cd6', '#20b2c3'],
    classic: ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b'],
    cool: ['#2b6cb0', '#319795', '#5a67d8', '#3182ce', '#38b2ac', '#667eea'],
    warm: ['#e53e3e', '#dd6b20', '#d69e2e', '#c05621', '#b83280', '#f56565'],
    market: ['#2f855a', '#c53030', '#2b6cb0', '#b7791f', '#6b46c1', '#4a5568'],
    monochrome: ['#222222', '#555555', '#888888', '#aaaaaa', '#cccccc', '#444444']
  };

  var forms = {};        // drawn forms by lower-case name
  var mainForm = null;
  var nextSequence = 1;
  var queue = [];        // messages waiting for their turn
  var inFlight = false;
  var idleWaiters = [];
  var paced = {};        // timers of events and variables that wait for their pause to end
  var container = null;
  var statusLine = null;
  var resolveReady;
  var openMenu = null;

  var api = {
    forms: forms,
    ready: new Promise(function (resolve) { resolveReady = resolve; }),
    idle: function () {
      if (isIdle()) {
        return Promise.resolve();
      }
      return new Promise(function (resolve) { idleWaiters.push(resolve); });
    }
  };

  function has(object, key) {
    return object !== null && typeof object === 'object' &&
      Object.prototype.hasOwnProperty.call(object, key);
  }

  function lower(text) {
    return String(text).replace(/[A-Z]/g, function (c) { return c.toLowerCase(); });
  }

  function element(tag, className) {
    var node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    return node;
  }

  function svg(tag, attributes) {
    var node = document.createElementNS(SVG_NS, tag);
    Object.keys(attributes || {}).forEach(function (name) {
      node.setAttribute(name, String(attributes[name]));
    });
    return node;
  }

  function showStatus(text, isError) {
    if (statusLine) {
      statusLine.textContent = text;
      statusLine.classList.toggle('zarno-status-error', !!isError);
    }
  }

  // A text list arrives as one string of lines or, when a line would not survive that, as an
  // array of strings.
  function lines(value, keepIndent) {
    var list = Array.isArray(value) ? value.map(String)
      : typeof value === 'string' ? value.split('\n') : [];
    var result = [];
    list.forEach(function (line) {
      var text = line.replace(/\r$/, '');
      if (text.trim() !== '') {
        result.push(keepIndent ? text.replace(/\s+$/, '') : text.trim());
      }
    });
    return result;
  }

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  function integer(value, fallback) {
    return typeof value === 'number' && isFinite(value) ? Math.trunc(value) : fallback;
  }

  // ---- messages ----------------------------------------------------------------------------

  // An entry: build() gives the message when its turn comes (null skips it); key groups the
  // latest-only entries that replace one another while they wait.
  function enqueue(entry) {
    if (entry.key) {
      for (var i = 0; i < queue.length; i += 1) {
        if (queue[i].key === entry.key) {
          queue[i] = entry;
          return;
        }
      }
    }
    queue.push(entry);
    pump();
  }

  function isIdle() {
    return !inFlight && queue.length === 0 && Object.keys(paced).length === 0;
  }

  // Runs `work` after `ms`; a waiting idle() counts it as pending until then.
  function later(work, ms) {
    var id = window.setTimeout(function () {
      delete paced[id];
      work();
      settleIdle();
    }, ms);
    paced[id] = true;
    return id;
  }

  function cancel(id) {
    if (id !== undefined && id !== null) {
      window.clearTimeout(id);
      delete paced[id];
    }
  }

  function settleIdle() {
    if (isIdle()) {
      var waiting = idleWaiters;
      idleWaiters = [];
      waiting.forEach(function (resolve) { resolve(); });
    }
  }

  function pump() {
    while (!inFlight && queue.length > 0) {
      var entry = queue.shift();
      var message = entry.build();
      if (message) {
        send(entry, message);
      }
    }
    settleIdle();
  }

  function send(entry, message) {
    message.sequence = nextSequence;
    nextSequence += 1;
    inFlight = true;
    window.ZarnoBridge.send(JSON.stringify(message)).then(function (replyText) {
      var reply = null;
      try {
        reply = JSON.parse(replyText);
      } catch (ignored) {
        reply = null;
      }
      handleReply(entry, message, reply);
    }).catch(function (error) {
      showStatus(String(error && error.message ? error.message : error), true);
    }).then(function () {
      inFlight = false;
      pump();
    });
  }

  function handleReply(entry, message, reply) {
    if (reply === null || typeof reply !== 'object') {
      showStatus('the application sent a reply the page cannot read', true);
      return;
    }
    if (reply.type === 'form.init' && reply.form) {
      renderForm(reply.form, reply.variables, message);
    } else if (reply.type === 'form.patch') {
      var view = entry.view && forms[entry.view.key] === entry.view ? entry.view : null;
      if (view) {
        applyPatch(view, reply);
      }
    } else if (reply.type === 'form.error' || reply.type === 'error') {
      showStatus(text(reply.code) + ': ' + text(reply.message), true);
      refused(entry.view, message);
    }
    if (entry.answered) {
      entry.answered(reply);
    }
    if (Array.isArray(reply.actions)) {
      reply.actions.forEach(runAction);
    }
  }

  // The widget values the user changed since they were last sent, for the declared variables;
  // Sliders and DatePickers the user may not operate propose nothing.
  function takeChangedVariables(view) {
    var variables = null;
    Object.keys(view.dirty).forEach(function (id) {
      var control = view.byId[lower(id)];
      delete view.dirty[id];
      if (!control || !has(view.variables, control.id) || isBlocked(control)) {
        return;
      }
      var value = readWidget(control);
      if (value !== undefined) {
        variables = variables || {};
        variables[control.id] = value;
      }
    });
    return variables;
  }

  function eventMessage(control, name, payload) {
    var view = control.view;
    if (view.closed || forms[view.key] !== view) {
      return null;
    }
    var message = {
      type: 'form.event', form: view.name, control: control.id, event: name,
      payload: payload || {}
    };
    var variables = takeChangedVariables(view);
    if (variables) {
      message.variables = variables;
    }
    var state = isBlocked(control) ? null : widgetState(control);
    if (state) {
      message.state = state;
    }
    if (view.focused) {
      message.focusedControl = view.focused;
    }
    return message;
  }

  function fire(control, name, payload, answered) {
    var event = control.events[name];
    if (!event) {
      return false;
    }
    var view = control.view;
    var entry = {
      view: view,
      key: event.latestOnly ? view.key + '\n' + control.id + '\n' + name : null,
      build: function () { return eventMessage(control, name, payload); },
      answered: answered
    };
    var delay = integer(event.debounceMs, 0);
    if (delay > 0) {
      cancel(control.pending[name]);
      control.pending[name] = later(function () {
        delete control.pending[name];
        enqueue(entry);
      }, delay);
    } else {
      enqueue(entry);
    }
    return true;
  }

  // A change no event carries still reaches the application's variables.
  function scheduleVariables(view) {
    cancel(view.variablesTimer);
    view.variablesTimer = later(function () {
      enqueue({
        view: view,
        key: view.key + '\nvariables',
        build: function () {
          if (view.closed || forms[view.key] !== view) {
            return null;
          }
          var variables = takeChangedVariables(view);
          return variables ? { type: 'form.variables', form: view.name, variables: variables }
            : null;
        }
      });
    }, 120);
  }

  // The user changed a widget: the value travels with the event that reports the change, or
  // on its own when the form declares none.
  function widgetChanged(control, eventName, payload) {
    var view = control.view;
    if (isBlocked(control)) {
      writeWidget(control, currentValue(control));
      return;
    }
    view.dirty[control.id] = true;
    if (control.type === 'RadioButton') {
      view.controls.forEach(function (other) {
        if (other.type === 'RadioButton' && other !== control &&
            text(other.props.group) === text(control.props.group)) {
          view.dirty[other.id] = true;
        }
      });
    }
    if (!(eventName && fire(control, eventName, payload)) && has(view.variables, control.id)) {
      scheduleVariables(view);
    }
  }

  function initializeForm(name) {
    enqueue({
      build: function () {
        var message = { type: 'form.initialize' };
        if (name) {
          message.form = name;
        }
        return message;
      }
    });
  }

  function closeForm(view) {
    enqueue({
      view: view,
      build: function () {
        if (view.closed || forms[view.key] !== view) {
          return null;
        }
        var message = { type: 'form.close', form: view.name };
        var variables = takeChangedVariables(view);
        if (variables) {
          message.variables = variables;
        }
        return message;
      }
    });
  }

  function runAction(action) {
    if (!action || typeof action !== 'object') {
      return;
    }
    var view = typeof action.form === 'string' ? forms[lower(action.form)] : null;
    switch (action.op) {
      case 'showForm':
        initializeForm(action.form);
        break;
      case 'hideForm':
        if (view) {
          view.el.hidden = true;
        }
        break;
      case 'closeForm':
        if (view) {
          closeForm(view);
        }
        break;
      case 'showSubform':
      case 'hideSubform':
      case 'disposeSubform':
        subformAction(action.op, text(action.control));
        break;
      default:
        break;
    }
  }

  function subformAction(op, id) {
    var control = mainForm ? mainForm.byId[lower(id)] : null;
    if (!control || !control.el) {
      return;
    }
    if (op === 'disposeSubform') {
      control.el.remove();
      control.disposed = true;
      return;
    }
    if (control.disposed) {
      var parent = control.view.controls[control.parent];
      (parent.body || parent.el).appendChild(control.el);
      control.disposed = false;
    }
    control.el.hidden = op === 'hideSubform';
  }

  // ---- forms -------------------------------------------------------------------------------

  function destroyForm(view) {
    view.controls.forEach(stopTimers);
    cancel(view.variablesTimer);
    settleIdle();
    if (view.el) {
      view.el.remove();
    }
  }

  function stopTimers(control) {
    Object.keys(control.pending).forEach(function (name) {
      cancel(control.pending[name]);
    });
    control.pending = {};
    if (control.ticker) {
      window.clearInterval(control.ticker);
      window.clearTimeout(control.ticker);
      control.ticker = null;
    }
  }

  function findHost(hostId, except) {
    var found = null;
    Object.keys(forms).forEach(function (key) {
      var view = forms[key];
      var control = view !== except ? view.byId[lower(hostId)] : null;
      if (!found && control && control.type === 'SubFormHost' && control.el) {
        found = control;
      }
    });
    return found;
  }

  function renderForm(info, variables, message) {
    var name = text(info.name);
    var key = lower(name);
    if (forms[key]) {
      destroyForm(forms[key]);
    }
    var view = {
      name: name, key: key, controls: [], byId: {}, dirty: {}, variables: {},
      closed: info.closed === true, focused: '', el: null, variablesTimer: null
    };
    forms[key] = view;
    if (!mainForm || !message.form || mainForm.key === key) {
      mainForm = view;
    }
    (Array.isArray(info.controls) ? info.controls : []).forEach(function (entry) {
      var control = {
        view: view,
        index: integer(entry.index, view.controls.length),
        parent: typeof entry.parentIndex === 'number' ? entry.parentIndex : -1,
        id: text(entry.id),
        type: text(entry.controlType),
        props: entry.properties && typeof entry.properties === 'object' ? entry.properties : {},
        events: {},
        children: [],
        pending: {},
        el: null
      };
      (Array.isArray(entry.events) ? entry.events : []).forEach(function (event) {
        if (event && typeof event.name === 'string') {
          control.events[event.name] = event;
        }
      });
      view.controls.push(control);
      view.byId[lower(control.id)] = control;
    });
    view.controls.forEach(function (control) {
      var parent = view.controls[control.parent];
      if (parent && parent !== control) {
        parent.children.push(control);
      } else {
        control.parent = -1;
      }
    });
    view.controls.forEach(function (control) {
      if (NONVISUAL[control.type]) {
        return;
      }
      var build = BUILDERS[control.type] || BUILDERS.Panel;
      build(control);
      control.el.setAttribute('data-zarno-id', control.id);
      control.el.setAttribute('data-zarno-type', control.type);
      var parent = view.controls[control.parent];
      if (parent && parent.el) {
        (parent.body || parent.el).appendChild(control.el);
      }
    });
    var root = view.controls[0];
    view.el = root && root.el ? root.el : element('div', 'zarno-window');
    view.el.setAttribute('data-zarno-form', name);
    view.el.addEventListener('focusin', function (event) {
      var owner = event.target.closest ? event.target.closest('[data-zarno-id]') : null;
      if (owner) {
        view.focused = owner.getAttribute('data-zarno-id');
      }
    });
    view.controls.forEach(function (control) {
      refresh(control, null);
      wire(control);
    });
    updateAvailability(view);
    applyVariables(view, variables);
    var host = root && root.props.formKind === 'subform'
      ? findHost(text(root.props.hostControl), view) : null;
    (host ? host.body || host.el : container).appendChild(view.el);
    view.el.classList.toggle('zarno-in-host', !!host);
    view.el.hidden = info.visible === false || view.closed;
    if (view === mainForm) {
      if (root && typeof root.props.title === 'string' && root.props.title !== '') {
        document.title = root.props.title;
      }
      showStatus('ready', false);
      resolveReady(view);
    }
    return view;
  }

  function applyPatch(view, reply) {
    var touched = [];
    (Array.isArray(reply.patches) ? reply.patches : []).forEach(function (patch) {
      if (!patch || typeof patch !== 'object') {
        return;
      }
      if (patch.op === 'set') {
        var control = view.byId[lower(text(patch.control))];
        if (control && typeof patch.property === 'string') {
          control.props[patch.property] = patch.value;
          refresh(control, patch.property);
          touched.push(control);
        }
      } else if (patch.op === 'setForm') {
        setFormProperty(view, patch.property, patch.value);
      }
    });
    if (touched.length > 0) {
      updateAvailability(view);
    }
    applyVariables(view, reply.variables);
    if (reply.closed === true) {
      setFormProperty(view, 'closed', true);
    }
  }

  function setFormProperty(view, name, value) {
    if (name === 'visible') {
      view.el.hidden = value !== true || view.closed;
    } else if (name === 'closed' && value === true) {
      view.closed = true;
      view.controls.forEach(stopTimers);
      settleIdle();
      view.el.hidden = true;
      view.el.remove();
      if (view === mainForm) {
        showStatus('closed', false);
      }
    } else if (name === 'focusedControl' && typeof value === 'string') {
      view.focused = value;
      var control = view.byId[lower(value)];
      var target = control ? control.input || control.el : null;
      if (target && typeof target.focus === 'function') {
        target.focus();
      }
    }
  }

  // ---- widget values -----------------------------------------------------------------------

  function applyVariables(view, variables) {
    if (!variables || typeof variables !== 'object' || Array.isArray(variables)) {
      return;
    }
    view.variables = variables;
    Object.keys(variables).forEach(function (id) {
      var control = view.byId[lower(id)];
      if (control && !view.dirty[control.id]) {
        applyVariable(control, variables[id]);
      }
    });
  }

  // The property a plain widget variable mirrors, and the JSON type of its value.
  var VALUE_PROPERTIES = {
    TextBox: ['text', 'string'], TextArea: ['text', 'string'],
    CheckBox: ['checked', 'boolean'], RadioButton: ['checked', 'boolean'],
    DatePicker: ['value', 'string'], Slider: ['value', 'number']
  };

  function applyVariable(control, value) {
    var plain = VALUE_PROPERTIES[control.type];
    if (plain) {
      if (typeof value === plain[1]) {
        control.props[plain[0]] = value;
        writeWidget(control, value);
      }
      return;
    }
    switch (control.type) {
      case 'ComboBox':
        if (typeof value === 'string') {
          control.props.selectedIndex = itemsOf(control).indexOf(value);
          writeWidget(control, value);
        }
        break;
      case 'ListBox':
      case 'ListView':
      case 'TreeView':
        if (Array.isArray(value)) {
          writeWidget(control, value);
        }
        break;
      case 'TableView':
        if (Array.isArray(value)) {
          control.table = value;
          drawTable(control);
        }
        break;
      case 'Graph':
        drawGraph(control, value);
        break;
      case 'Image':
        if (value && typeof value === 'object') {
          ['source', 'scaleMode', 'alternateText'].forEach(function (name) {
            if (typeof value[name] === 'string') {
              control.props[name] = value[name];
            }
          });
          refresh(control, null);
        }
        break;
      default:
        break;
    }
  }

  function itemsOf(control) {
    return lines(control.props.items, control.type === 'TreeView');
  }

  // The page's value of a control's automatic widget variable; undefined for controls the
  // page does not edit.
  function readWidget(control) {
    var input = control.input;
    switch (control.type) {
      case 'TextBox':
      case 'TextArea':
      case 'DatePicker':
        return input.value;
      case 'CheckBox':
      case 'RadioButton':
        return input.checked;
      case 'Slider':
        return integer(Number(input.value), 0);
      case 'ComboBox':
        return input.selectedIndex >= 0 ? input.options[input.selectedIndex].textContent : '';
      case 'ListBox':
        return Array.prototype.filter.call(input.options, function (option) {
          return option.selected;
        }).map(function (option) { return option.textContent; });
      case 'ListView':
        return control.selected >= 0 && control.selected < itemsOf(control).length
          ? [itemsOf(control)[control.selected]] : [];
      case 'TreeView':
        return control.selectedPath ? [control.selectedPath] : [];
      default:
        return undefined;
    }
  }

  function writeWidget(control, value) {
    var input = control.input;
    switch (control.type) {
      case 'TextBox':
      case 'TextArea':
      case 'DatePicker':
        if (input.value !== value) {
          input.value = text(value);
        }
        break;
      case 'Slider':
        input.value = String(value);
        break;
      case 'CheckBox':
      case 'RadioButton':
        input.checked = value === true;
        break;
      case 'ComboBox':
        input.selectedIndex = Array.prototype.findIndex.call(input.options, function (option) {
          return option.textContent === value;
        });
        break;
      case 'ListBox':
        Array.prototype.forEach.call(input.options, function (option) {
          option.selected = value.indexOf(option.textContent) >= 0;
        });
        break;
      case 'ListView':
        control.selected = value.length > 0 ? itemsOf(control).indexOf(text(value[0])) : -1;
        markSelected(control, control.selected);
        break;
      case 'TreeView':
        control.selectedPath = value.length > 0 ? text(value[0]) : '';
        markSelected(control, control.paths.indexOf(control.selectedPath));
        break;
      default:
        break;
    }
  }

  // What the server last agreed for a guarded control.
  function currentValue(control) {
    return control.type === 'Slider' ? integer(control.props.value, 0) : text(control.props.value);
  }

  // After a refused message the Sliders and DatePickers show the server's values again; the
  // other values it carried go out again with the next message.
  function refused(view, message) {
    if (!view || forms[view.key] !== view) {
      return;
    }
    view.controls.forEach(function (control) {
      if (control.type === 'Slider' || control.type === 'DatePicker') {
        delete view.dirty[control.id];
        writeWidget(control, currentValue(control));
      } else if (has(message.variables, control.id)) {
        view.dirty[control.id] = true;
      }
    });
  }

  // The reportable properties the user changes, keyed by property name.
  function widgetState(control) {
    var input = control.input;
    switch (control.type) {
      case 'TextBox':
      case 'TextArea':
        return { text: input.value };
      case 'CheckBox':
      case 'RadioButton':
        return { checked: input.checked };
      case 'Slider':
        return { value: integer(Number(input.value), 0) };
      case 'DatePicker':
        return { value: input.value };
      case 'ComboBox':
        return { selectedIndex: input.selectedIndex, selectedValue: readWidget(control) };
      case 'ListBox':
        return { selectedIndex: input.selectedIndex };
      case 'ListView':
        return { selectedIndex: integer(control.selected, -1) };
      case 'TreeView':
        return { selectedPath: text(control.selectedPath) };
      case 'TabView':
        return { selectedIndex: integer(control.selected, -1) };
      case 'TableView':
        return { selectedRow: integer(control.selectedRow, -1),
          selectedColumn: integer(control.selectedColumn, -1) };
      case 'ScrollView':
        return {
          scrollX: Math.round(control.el.scrollLeft), scrollY: Math.round(control.el.scrollTop)
        };
      case 'PropertyGrid':
        return { selectedProperty: text(control.selectedProperty) };
      case 'ToolButton':
        return control.props.checkable === true ? { checked: control.checkedLocal === true } : null;
      default:
        return null;
    }
  }

  function isBlocked(control) {
    if (control.type === 'DatePicker') {
      return control.props.enabled === false || control.props.readOnly === true;
    }
    if (control.type === 'Slider') {
      return control.props.readOnly === true || control.unavailable === true;
    }
    return false;
  }

  // A control is unavailable when it or a parent is disabled or hidden.
  function updateAvailability(view) {
    view.controls.forEach(function (control) {
      var parent = view.controls[control.parent];
      var parentOff = parent ? parent.unavailable === true : false;
      control.unavailable = parentOff || control.props.enabled === false ||
        control.props.visible === false;
      var disabled = parentOff || control.props.enabled === false;
      var target = control.input;
      if (target) {
        target.disabled = disabled || isBlocked(control);
      }
      if (control.el) {
        control.el.classList.toggle('zarno-disabled', control.props.enabled === false);
      }
    });
  }

  // ---- drawing -----------------------------------------------------------------------------

  function caption(control, className) {
    var node = element('span', className);
    control.caption = node;
    return node;
  }

  function windowFrame(control, className) {
    control.el = element('section', className);
    var bar = element('header', 'zarno-titlebar');
    bar.appendChild(caption(control, 'zarno-title'));
    var close = element('button', 'zarno-close');
    close.type = 'button';
    close.textContent = '\u00d7';
    close.setAttribute('aria-label', 'Close');
    close.addEventListener('click', function () {
      if (control.type === 'SubForm') {
        control.el.hidden = true;
      } else {
        closeForm(control.view);
      }
    });
    control.closeButton = close;
    bar.appendChild(close);
    control.el.appendChild(bar);
    control.body = element('div', 'zarno-body');
    control.el.appendChild(control.body);
  }

  function plain(className, tag) {
    return function (control) {
      control.el = element(tag || 'div', className);
    };
  }

  function listBody(control, className) {
    control.el = element('div', className);
    control.el.tabIndex = 0;
    control.list = element('div', 'zarno-items');
    control.el.appendChild(control.list);
    control.selected = -1;
  }

  var BUILDERS = {
    Window: function (control) { windowFrame(control, 'zarno-window'); },
    ModalDialog: function (control) { windowFrame(control, 'zarno-window zarno-dialog'); },
    SubForm: function (control) { windowFrame(control, 'zarno-window zarno-subform'); },
    Panel: plain('zarno-panel'),
    DockPanel: plain('zarno-panel zarno-dock'),
    ScrollView: function (control) {
      control.el = element('div', 'zarno-panel zarno-scroll');
      control.el.addEventListener('scroll', function () { fire(control, 'scrollChanged', {}); });
    },
    Splitter: plain('zarno-splitter'),
    ToolBar: plain('zarno-toolbar'),
    StatusBar: plain('zarno-statusbar'),
    MenuBar: plain('zarno-menubar'),
    PopupMenu: function (control) {
      control.el = element('div', 'zarno-menu-items zarno-popup');
      control.el.hidden = true;
    },
    SubFormHost: function (control) {
      control.el = element('div', 'zarno-subform-host');
      control.el.appendChild(caption(control, 'zarno-caption'));
      control.body = element('div', 'zarno-host-body');
      control.el.appendChild(control.body);
    },
    Label: plain('zarno-label'),
    Button: function (control) {
      control.el = element('button', 'zarno-button');
      control.el.type = 'button';
      control.input = control.el;
      control.el.addEventListener('click', function () {
        if (control.props.checkable === true) {
          control.el.classList.toggle('zarno-checked');
        }
      });
    },
    ToolButton: function (control) {
      control.el = element('button', 'zarno-button zarno-toolbutton');
      control.el.type = 'button';
      control.input = control.el;
      control.el.addEventListener('click', function () {
        if (control.props.checkable === true) {
          control.checkedLocal = !control.checkedLocal;
          control.el.classList.toggle('zarno-checked', control.checkedLocal);
          fire(control, 'checkedChanged', {});
        }
        fire(control, 'command', {});
      });
    },
    TextBox: function (control) {
      control.el = element('input', 'zarno-input');
      control.input = control.el;
      textWidget(control);
    },
    TextArea: function (control) {
      control.el = element('textarea', 'zarno-input zarno-textarea');
      control.input = control.el;
      textWidget(control);
    },
    CheckBox: function (control) { checkWidget(control, 'checkbox'); },
    RadioButton: function (control) { checkWidget(control, 'radio'); },
    ComboBox: function (control) {
      control.el = element('select', 'zarno-input zarno-combo');
      control.input = control.el;
      control.el.addEventListener('change', function () {
        widgetChanged(control, 'selectionChanged', {});
      });
    },
    ListBox: function (control) {
      control.el = element('select', 'zarno-input zarno-listbox');
      control.input = control.el;
      control.el.size = 4;
      control.el.addEventListener('change', function () {
        widgetChanged(control, 'selectionChanged', {});
      });
    },
    ListView: function (control) { listBody(control, 'zarno-list zarno-listview'); },
    TreeView: function (control) {
      listBody(control, 'zarno-list zarno-tree');
      control.paths = [];
      control.selectedPath = '';
    },
    PropertyGrid: function (control) { listBody(control, 'zarno-list zarno-propertygrid'); },
    TableView: function (control) {
      control.el = element('div', 'zarno-tableview');
      control.el.tabIndex = 0;
      control.tableEl = element('table', 'zarno-table');
      control.el.appendChild(control.tableEl);
      control.selectedRow = -1;
      control.selectedColumn = -1;
    },
    TabView: function (control) {
      control.el = element('div', 'zarno-tabview');
      control.strip = element('div', 'zarno-tabstrip');
      control.strip.setAttribute('role', 'tablist');
      control.body = element('div', 'zarno-tabpages');
      control.el.appendChild(control.strip);
      control.el.appendChild(control.body);
      control.selected = -1;
    },
    TabPage: plain('zarno-panel zarno-tabpage'),
    Menu: function (control) {
      control.el = element('div', 'zarno-menu');
      var button = element('button', 'zarno-menu-title');
      button.type = 'button';
      button.appendChild(caption(control, ''));
      control.input = button;
      control.body = element('div', 'zarno-menu-items');
      control.body.hidden = true;
      button.addEventListener('click', function (event) {
        event.stopPropagation();
        toggleMenu(control.body);
      });
      control.el.appendChild(button);
      control.el.appendChild(control.body);
    },
    MenuItem: function (control) {
      control.el = element('div', 'zarno-menuitem');
      var button = element('button', 'zarno-menuitem-button');
      button.type = 'button';
      button.setAttribute('role', 'menuitem');
      button.appendChild(caption(control, ''));
      control.shortcutEl = element('span', 'zarno-shortcut');
      button.appendChild(control.shortcutEl);
      control.input = button;
      control.body = element('div', 'zarno-submenu');
      button.addEventListener('click', function (event) {
        event.stopPropagation();
        if (control.children.length > 0) {
          return;
        }
        closeMenus();
        fire(control, 'menuSelected', {});
        fire(control, 'command', {});
      });
      control.el.appendChild(button);
      control.el.appendChild(control.body);
    },
    ProgressBar: function (control) { control.el = element('progress', 'zarno-progress'); },
    Image: function (control) {
      control.el = element('img', 'zarno-image');
      control.el.decoding = 'async';
    },
    Graph: function (control) {
      control.el = element('div', 'zarno-graph');
      control.el.tabIndex = 0;
      control.svg = svg('svg', { role: 'img' });
      control.el.appendChild(control.svg);
    },
    DatePicker: function (control) {
      control.el = element('input', 'zarno-input zarno-date');
      control.el.type = 'date';
      control.input = control.el;
      control.el.addEventListener('change', function () {
        widgetChanged(control, 'dateChanged', {});
      });
      control.el.addEventListener('keydown', function (event) {
        if (event.key === 'Enter') {
          fire(control, 'enterPressed', keyPayload(event));
        }
      });
    },
    Slider: function (control) {
      control.el = element('input', 'zarno-slider');
      control.el.type = 'range';
      control.input = control.el;
      var changed = function (event) {
        // Without tracking the value is reported once the user lets go.
        if ((event.type === 'input') === (control.props.tracking !== false)) {
          widgetChanged(control, 'valueChanged', {});
        }
      };
      control.el.addEventListener('input', changed);
      control.el.addEventListener('change', changed);
    }
  };

  function textWidget(control) {
    control.el.addEventListener('input', function () {
      widgetChanged(control, 'textChanged', { text: control.el.value });
    });
    control.el.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && (control.type === 'TextBox' || event.ctrlKey)) {
        fire(control, 'enterPressed', keyPayload(event));
      }
    });
  }

  function checkWidget(control, kind) {
    control.el = element('label', 'zarno-check');
    control.input = element('input');
    control.input.type = kind;
    control.el.appendChild(control.input);
    control.el.appendChild(caption(control, ''));
    control.input.addEventListener('change', function () {
      widgetChanged(control, 'checkedChanged', {});
    });
  }

  function toggleMenu(items) {
    var opening = items.hidden;
    closeMenus();
    if (opening) {
      items.hidden = false;
      openMenu = items;
    }
  }

  function closeMenus() {
    if (openMenu) {
      openMenu.hidden = true;
      openMenu = null;
    }
  }

  // ---- properties --------------------------------------------------------------------------

  var CURSORS = {
    arrow: 'default', text: 'text', crosshair: 'crosshair', hand: 'pointer',
    resizeHorizontal: 'ew-resize', resizeVertical: 'ns-resize', move: 'move', wait: 'wait'
  };

  function refresh(control, name) {
    if (!control.el) {
      if (control.type === 'Timer') {
        refreshTimer(control);
      }
      return;
    }
    refreshCommon(control, name);
    var special = REFRESHERS[control.type];
    if (special) {
      special(control, name);
    }
  }

  function px(value) {
    return integer(value, 0) + 'px';
  }

  function refreshCommon(control, name) {
    var el = control.el;
    var props = control.props;
    var style = el.style;
    var parent = control.view.controls[control.parent];
    var layout = parent ? parentLayout(parent) : 'root';
    if (layout === 'absolute') {
      style.position = 'absolute';
      style.left = px(props.x);
      style.top = px(props.y);
    } else {
      style.position = '';
    }
    if (layout !== 'flow') {
      var sized = control.body && layout === 'root' ? control.body.style : style;
      if (typeof props.width === 'number' && props.width > 0) {
        sized.width = px(props.width);
      }
      if (typeof props.height === 'number' && props.height > 0) {
        sized.height = px(props.height);
      }
    }
    // The root's visibility is the form's; a popup shows only when asked for.
    if (typeof props.visible === 'boolean' && control.parent >= 0 && control.type !== 'PopupMenu') {
      el.hidden = !props.visible;
    }
    el.title = text(props.tooltip);
    if (props.accessibleName) {
      el.setAttribute('aria-label', text(props.accessibleName));
    } else {
      el.removeAttribute('aria-label');
    }
    style.cursor = CURSORS[props.cursor] || '';
    style.fontFamily = props.fontFamily && props.fontFamily !== 'system'
      ? text(props.fontFamily) : '';
    style.fontSize = typeof props.fontSize === 'number' && props.fontSize > 0 &&
      props.fontSize !== 13 ? props.fontSize + 'px' : '';
    style.fontWeight = typeof props.fontWeight === 'number' && props.fontWeight !== 400
      ? String(props.fontWeight) : '';
    style.color = props.textColor && props.textColor !== 'system' ? text(props.textColor) : '';
    style.backgroundColor = props.backgroundColor && props.backgroundColor !== 'system'
      ? text(props.backgroundColor) : '';
    if (control.input && typeof props.tabIndex === 'number' && props.tabIndex > 0) {
      control.input.tabIndex = props.tabIndex;
    }
    var body = control.body;
    if (body && typeof props.layout === 'string') {
      body.classList.toggle('zarno-layout-horizontal', props.layout === 'horizontal');
      body.classList.toggle('zarno-layout-vertical',
        props.layout === 'vertical' || props.layout === 'dock');
      body.style.gap = props.layout !== 'absolute' ? px(props.spacing) : '';
      body.style.padding = px(props.padding);
    } else if (!body && typeof props.layout === 'string') {
      el.classList.toggle('zarno-layout-horizontal', props.layout === 'horizontal');
      el.classList.toggle('zarno-layout-vertical',
        props.layout === 'vertical' || props.layout === 'dock');
    }
    if (control.caption && typeof props.text === 'string') {
      control.caption.textContent = props.text;
    }
  }

  // How a container places its children: at their coordinates, or one after another.
  function parentLayout(parent) {
    var layout = parent.props.layout;
    if (layout === 'absolute' || parent.type === 'ScrollView') {
      return 'absolute';
    }
    return typeof layout === 'string' ? 'stack' : 'flow';
  }

  var REFRESHERS = {
    Window: refreshWindow,
    ModalDialog: refreshWindow,
    SubForm: function (control, name) {
      refreshWindow(control, name);
      control.closeButton.hidden = control.props.closable === false;
    },
    Label: function (control) {
      control.el.textContent = text(control.props.text);
      control.el.style.textAlign = text(control.props.alignment);
      control.el.classList.toggle('zarno-nowrap', control.props.wordWrap === false);
    },
    StatusBar: function (control) { control.el.textContent = text(control.props.text); },
    Button: function (control) { control.el.textContent = text(control.props.text); },
    ToolButton: function (control, name) {
      control.el.textContent = text(control.props.text);
      if (name === null || name === 'checked') {
        control.checkedLocal = control.props.checked === true;
        control.el.classList.toggle('zarno-checked', control.checkedLocal);
      }
    },
    TextBox: refreshText,
    TextArea: refreshText,
    CheckBox: function (control, name) {
      if (name === null || name === 'checked') {
        control.input.checked = control.props.checked === true;
      }
      control.input.name = control.view.key + '\n' + text(control.props.group || control.id);
    },
    ComboBox: function (control, name) {
      if (name === null || name === 'items' || name === 'selectedIndex') {
        fillOptions(control, itemsOf(control), [integer(control.props.selectedIndex, -1)]);
      }
    },
    ListBox: function (control, name) {
      control.input.multiple = control.props.multiSelect === true;
      if (name === null || name === 'items' || name === 'selectedIndex') {
        fillOptions(control, itemsOf(control), [integer(control.props.selectedIndex, -1)]);
      }
    },
    ListView: function (control, name) {
      if (name === null || name === 'items' || name === 'selectedIndex') {
        control.selected = integer(control.props.selectedIndex, -1);
        fillList(control, itemsOf(control).map(function (item) { return { label: item }; }));
      }
    },
    TreeView: function (control, name) {
      if (name === null || name === 'items' || name === 'selectedPath') {
        var stack = [];
        var rows = itemsOf(control).map(function (item) {
          var indent = item.length - item.replace(/^ +/, '').length;
          var label = item.trim();
          while (stack.length > 0 && stack[stack.length - 1].indent >= indent) {
            stack.pop();
          }
          stack.push({ indent: indent, label: label });
          var path = stack.map(function (entry) { return entry.label; }).join('/');
          return { label: label, indent: indent, path: path };
        });
        control.paths = rows.map(function (row) { return row.path; });
        if (name !== 'items') {
          control.selectedPath = text(control.props.selectedPath);
        }
        control.selected = control.paths.indexOf(control.selectedPath);
        fillList(control, rows);
      }
    },
    PropertyGrid: function (control, name) {
      if (name === null || name === 'items' || name === 'properties') {
        var source = lines(control.props.properties);
        if (source.length === 0) {
          source = itemsOf(control);
        }
        fillList(control, source.map(function (line) {
          var split = line.search(/[=:]/);
          return split > 0
            ? { label: line.slice(0, split).trim(), value: line.slice(split + 1).trim() }
            : { label: line };
        }));
      }
    },
    TableView: function (control, name) {
      if (name === null || name === 'rows' || name === 'columns' || name === 'headersVisible' ||
          name === 'gridVisible') {
        if (name === 'rows') {
          control.table = null;
        }
        drawTable(control);
      }
    },
    TabView: function (control, name) {
      if (name === null || name === 'selectedIndex') {
        control.selected = integer(control.props.selectedIndex, -1);
      }
      drawTabs(control);
    },
    TabPage: function (control) {
      var tabs = control.view.controls[control.parent];
      if (tabs && tabs.type === 'TabView' && tabs.strip) {
        drawTabs(tabs);
      }
    },
    Menu: function (control) { control.caption.textContent = text(control.props.text); },
    MenuItem: function (control) {
      control.caption.textContent = text(control.props.text);
      control.shortcutEl.textContent = text(control.props.shortcut);
      control.el.classList.toggle('zarno-separator', control.props.separator === true);
      control.el.classList.toggle('zarno-checked', control.props.checked === true);
    },
    ProgressBar: function (control) {
      var minimum = Number(control.props.minimum) || 0;
      var maximum = Number(control.props.maximum) || 0;
      control.el.max = Math.max(maximum - minimum, 1);
      if (control.props.indeterminate === true) {
        control.el.removeAttribute('value');
      } else {
        control.el.value = Math.min(Math.max((Number(control.props.value) || 0) - minimum, 0),
          control.el.max);
      }
    },
    Image: function (control) {
      var source = text(control.props.source);
      if (source === '') {
        control.el.removeAttribute('src');
      } else if (control.el.getAttribute('src') !== source) {
        control.el.setAttribute('src', source);
      }
      control.el.alt = text(control.props.alternateText);
      control.el.setAttribute('data-scale', text(control.props.scaleMode) || 'fit');
    },
    Graph: function (control) { drawGraph(control, control.snapshot || null); },
    DatePicker: function (control, name) {
      var props = control.props;
      setOrRemove(control.input, 'min', props.minDate);
      setOrRemove(control.input, 'max', props.maxDate);
      control.input.readOnly = props.readOnly === true;
      if (name === null || name === 'value') {
        writeWidget(control, text(props.value));
      }
    },
    Slider: function (control, name) {
      var props = control.props;
      control.input.min = String(integer(props.minimum, 0));
      control.input.max = String(integer(props.maximum, 100));
      control.input.step = String(Math.max(integer(props.stepSize, 1), 1));
      control.el.classList.toggle('zarno-vertical', props.orientation === 'vertical');
      if (name === null || name === 'value' || name === 'minimum' || name === 'maximum' ||
          name === 'stepSize') {
        writeWidget(control, integer(props.value, 0));
      }
    },
    SubFormHost: function () {}
  };

  function setOrRemove(node, attribute, value) {
    if (typeof value === 'string' && value !== '') {
      node.setAttribute(attribute, value);
    } else {
      node.removeAttribute(attribute);
    }
  }

  function refreshWindow(control) {
    var props = control.props;
    control.caption.textContent = text(props.title);
    control.el.setAttribute('data-theme', text(props.theme) || 'midnight');
    if (control.type === 'ModalDialog') {
      control.el.classList.toggle('zarno-modal', props.modal === true);
    }
  }

  function refreshText(control, name) {
    var props = control.props;
    var input = control.input;
    if (control.type === 'TextBox') {
      input.type = props.password === true ? 'password' : 'text';
    } else {
      control.el.classList.toggle('zarno-nowrap', props.wordWrap === false);
    }
    input.placeholder = text(props.placeholder);
    input.readOnly = props.readOnly === true;
    if (typeof props.maxLength === 'number' && props.maxLength > 0) {
      input.maxLength = props.maxLength;
    } else {
      input.removeAttribute('maxlength');
    }
    if (name === null || name === 'text') {
      writeWidget(control, text(props.text));
    }
  }

  function fillOptions(control, items, selected) {
    var select = control.input;
    select.replaceChildren();
    items.forEach(function (item, index) {
      var option = element('option');
      option.textContent = item;
      option.value = String(index);
      option.selected = selected.indexOf(index) >= 0;
      select.appendChild(option);
    });
    if (selected.every(function (index) { return index < 0 || index >= items.length; })) {
      select.selectedIndex = -1;
    }
  }

  // Rows of a list-like control; a click selects, a double click activates.
  function fillList(control, rows) {
    var list = control.list;
    list.replaceChildren();
    rows.forEach(function (row, index) {
      var item = element('div', 'zarno-item');
      item.setAttribute('role', 'option');
      var label = element('span', 'zarno-item-label');
      label.textContent = row.label;
      item.appendChild(label);
      if (row.value !== undefined) {
        var value = element('span', 'zarno-item-value');
        value.textContent = row.value;
        item.appendChild(value);
      }
      if (row.indent) {
        item.style.paddingLeft = (row.indent * 8 + 4) + 'px';
      }
      item.addEventListener('click', function () { selectRow(control, index, row); });
      item.addEventListener('dblclick', function () { fire(control, 'itemActivated', {}); });
      list.appendChild(item);
    });
    markSelected(control, control.selected);
  }

  function selectRow(control, index, row) {
    if (control.unavailable) {
      return;
    }
    var apply = function () {
      control.selected = index;
      if (control.type === 'TreeView') {
        control.selectedPath = row.path;
      } else if (control.type === 'PropertyGrid') {
        control.selectedProperty = row.label;
      }
      markSelected(control, index);
      widgetChanged(control, 'selectionChanged', {});
    };
    if (!fire(control, 'selectionChanging', {}, function (reply) {
      if (reply.type === 'form.patch' && reply.cancelled !== true) {
        apply();
      }
    })) {
      apply();
    }
  }

  function markSelected(control, index) {
    if (!control.list) {
      return;
    }
    Array.prototype.forEach.call(control.list.children, function (item, position) {
      item.classList.toggle('zarno-selected', position === index);
      item.setAttribute('aria-selected', position === index ? 'true' : 'false');
    });
  }

  function drawTable(control) {
    var props = control.props;
    var table = control.tableEl;
    table.replaceChildren();
    table.classList.toggle('zarno-grid', props.gridVisible !== false);
    var columns = lines(props.columns);
    if (props.headersVisible !== false && columns.length > 0) {
      var head = element('tr');
      columns.forEach(function (column) {
        var cell = element('th');
        cell.textContent = column;
        head.appendChild(cell);
      });
      table.appendChild(element('thead')).appendChild(head);
    }
    var rows = Array.isArray(control.table) ? control.table
      : lines(props.rows).map(function (line) {
        return line.split('|').map(function (cell) { return cell.trim(); });
      });
    var body = table.appendChild(element('tbody'));
    rows.forEach(function (row, rowIndex) {
      var line = element('tr');
      (Array.isArray(row) ? row : [row]).forEach(function (value, columnIndex) {
        var cell = element('td');
        cell.textContent = text(value);
        cell.addEventListener('click', function () {
          if (control.unavailable) {
            return;
          }
          control.selectedRow = rowIndex;
          control.selectedColumn = columnIndex;
          Array.prototype.forEach.call(body.children, function (other, index) {
            other.classList.toggle('zarno-selected', index === rowIndex);
          });
          fire(control, 'selectionChanged', {});
        });
        cell.addEventListener('dblclick', function () { fire(control, 'itemActivated', {}); });
        line.appendChild(cell);
      });
      line.classList.toggle('zarno-selected', rowIndex === control.selectedRow);
      body.appendChild(line);
    });
  }

  function drawTabs(control) {
    var pages = control.children.filter(function (child) { return child.type === 'TabPage'; });
    var selected = control.selected >= 0 && control.selected < pages.length ? control.selected : 0;
    control.strip.replaceChildren();
    pages.forEach(function (page, index) {
      var tab = element('button', 'zarno-tab');
      tab.type = 'button';
      tab.setAttribute('role', 'tab');
      tab.setAttribute('aria-selected', index === selected ? 'true' : 'false');
      tab.textContent = text(page.props.text) || page.id;
      tab.addEventListener('click', function () { chooseTab(control, index); });
      control.strip.appendChild(tab);
      if (page.el) {
        page.el.classList.toggle('zarno-tab-hidden', index !== selected);
      }
    });
    control.strip.setAttribute('data-position', text(control.props.tabPosition) || 'top');
  }

  // A cancellable selectionChanging decides first; the tab changes only when the application
  // did not cancel it.
  function chooseTab(control, index) {
    if (control.unavailable || index === control.selected) {
      return;
    }
    var apply = function () {
      control.selected = index;
      drawTabs(control);
      fire(control, 'tabChanged', {});
    };
    if (!fire(control, 'selectionChanging', {}, function (reply) {
      if (reply.type === 'form.patch' && reply.cancelled !== true) {
        apply();
      }
    })) {
      apply();
    }
  }

  function refreshTimer(control) {
    var props = control.props;
    var interval = integer(props.interval, 1000);
    var signature = [props.running === true, interval, props.repeat !== false].join();
    if (signature === control.timerSignature) {
      return;
    }
    control.timerSignature = signature;
    if (control.ticker) {
      window.clearInterval(control.ticker);
      window.clearTimeout(control.ticker);
      control.ticker = null;
    }
    if (props.running !== true || interval <= 0 || !control.events.timerTick) {
      return;
    }
    var tick = function () { fire(control, 'timerTick', { timestamp: Date.now() }); };
    control.ticker = props.repeat === false ? window.setTimeout(tick, interval)
      : window.setInterval(tick, interval);
  }

  // ---- graphs ------------------------------------------------------------------------------

  // A text of a graph, placed by its anchor; the content is the application's, set as text.
  function graphText(node, x, y, anchor, className, content) {
    var label = svg('text', { x: x, y: y, 'text-anchor': anchor, class: className });
    label.textContent = content;
    node.appendChild(label);
  }

  function hline(node, area, y, className) {
    node.appendChild(svg('line', {
      x1: area.left, x2: area.right, y1: y, y2: y, class: className
    }));
  }

  function numbers(values) {
    return (Array.isArray(values) ? values : []).map(function (value) {
      return typeof value === 'number' && isFinite(value) ? value : null;
    });
  }

  function drawGraph(control, snapshot) {
    var node = control.svg;
    var props = control.props;
    var width = Math.max(integer(props.width, 480), 40);
    var height = Math.max(integer(props.height, 280), 40);
    node.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
    node.setAttribute('width', String(width));
    node.setAttribute('height', String(height));
    node.replaceChildren();
    control.snapshot = snapshot && typeof snapshot === 'object' ? snapshot : null;
    var data = control.snapshot || {};
    var options = data.options && typeof data.options === 'object' ? data.options : props;
    var palette = PALETTES[text(options.palette)] || PALETTES.theme;
    var type = text(data.type || props.graphType) || 'line';
    var title = text(data.title !== undefined ? data.title : props.title);
    node.setAttribute('data-graph-type', type);
    node.setAttribute('aria-label', title);
    var top = 8;
    if (title) {
      graphText(node, width / 2, 18, 'middle', 'zarno-graph-title', title);
      top = 28;
    }
    var series = (Array.isArray(data.series) ? data.series : []).map(function (entry, index) {
      entry = entry && typeof entry === 'object' ? entry : {};
      return {
        name: text(entry.name), values: numbers(entry.values),
        color: typeof entry.color === 'string' && entry.color ? entry.color
          : palette[index % palette.length]
      };
    });
    var candles = (Array.isArray(data.candles) ? data.candles : []).filter(Array.isArray);
    var labels = (Array.isArray(data.labels) ? data.labels : []).map(text);
    var legend = options.showLegend !== false && series.length > 0 && type !== 'candle';
    var area = { left: 44, top: top, right: width - 10, bottom: height - (legend ? 44 : 26) };
    if (series.length === 0 && candles.length === 0) {
      graphText(node, width / 2, height / 2, 'middle', 'zarno-graph-empty',
        text(options.emptyText !== undefined ? options.emptyText : 'No data'));
      return;
    }
    if (type === 'pie') {
      drawPie(node, series[0] || { values: [] }, labels, palette, area);
    } else if (type === 'candle') {
      drawCandles(node, candles, options, area);
    } else {
      drawSeries(node, type, series, labels, options, area);
    }
    if (legend) {
      // A pie's slices are its labels; the other kinds name their series.
      var keys = type !== 'pie' ? series : labels.map(function (label, index) {
        return { name: label, color: palette[index % palette.length] };
      });
      var x = area.left;
      keys.forEach(function (entry) {
        node.appendChild(svg('rect', { x: x, y: height - 18, width: 10, height: 10,
          fill: entry.color }));
        graphText(node, x + 14, height - 9, 'start', 'zarno-graph-legend', entry.name);
        x += 24 + entry.name.length * 7;
      });
    }
  }

  function scale(minimum, maximum, area) {
    if (minimum === maximum) {
      minimum -= 1;
      maximum += 1;
    }
    return function (value) {
      return area.bottom - (value - minimum) / (maximum - minimum) * (area.bottom - area.top);
    };
  }

  function axes(node, options, area, minimum, maximum, y) {
    if (options.showGrid !== false) {
      for (var step = 0; step <= 4; step += 1) {
        var value = minimum + (maximum - minimum) * step / 4;
        hline(node, area, y(value), 'zarno-graph-grid');
        graphText(node, area.left - 4, y(value) + 4, 'end', 'zarno-graph-tick',
          String(Math.round(value * 100) / 100));
      }
    }
    hline(node, area, area.bottom, 'zarno-graph-axis');
  }

  function drawSeries(node, type, series, labels, options, area) {
    var count = labels.length;
    series.forEach(function (entry) {
      count = Math.max(count, entry.values.length);
    });
    var stacked = type === 'bar' && options.stacked === true;
    // The range always holds 0. Kept as it goes: Math.min.apply over every point would pass
    // them all as arguments, which overflows the stack at a few series of the largest graphs.
    var minimum = 0;
    var maximum = 0;
    for (var i = 0; i < count; i += 1) {
      var sum = 0;
      series.forEach(function (entry) {
        var value = entry.values[i];
        if (value !== null && value !== undefined) {
          sum += value;
          var point = stacked ? sum : value;
          minimum = Math.min(minimum, point);
          maximum = Math.max(maximum, point);
        }
      });
    }
    var y = scale(minimum, maximum, area);
    axes(node, options, area, minimum, maximum, y);
    var slot = (area.right - area.left) / Math.max(count, 1);
    labels.forEach(function (label, index) {
      graphText(node, area.left + slot * (index + 0.5), area.bottom + 14, 'middle',
        'zarno-graph-tick', label);
    });
    if (type === 'bar') {
      var base = [];
      var width = stacked ? slot * 0.7 : slot * 0.8 / Math.max(series.length, 1);
      series.forEach(function (entry, seriesIndex) {
        entry.values.forEach(function (value, index) {
          if (value === null) {
            return;
          }
          var from = stacked ? base[index] || 0 : 0;
          var to = from + value;
          if (stacked) {
            base[index] = to;
          }
          var x = area.left + slot * index + slot * 0.15 + (stacked ? 0 : width * seriesIndex);
          node.appendChild(svg('rect', {
            x: x, y: Math.min(y(from), y(to)), width: Math.max(width, 1),
            height: Math.abs(y(from) - y(to)), fill: entry.color, class: 'zarno-graph-bar'
          }));
        });
      });
      return;
    }
    var lineWidth = typeof options.lineWidth === 'number' && options.lineWidth > 0
      ? options.lineWidth : 2;
    series.forEach(function (entry) {
      var points = [];
      entry.values.forEach(function (value, index) {
        if (value !== null) {
          points.push((area.left + slot * (index + 0.5)).toFixed(1) + ',' + y(value).toFixed(1));
        }
      });
      node.appendChild(svg('polyline', {
        points: points.join(' '), fill: 'none', stroke: entry.color, 'stroke-width': lineWidth,
        'stroke-linejoin': options.smooth === true ? 'round' : 'miter', class: 'zarno-graph-line'
      }));
    });
  }

  function drawPie(node, entry, labels, palette, area) {
    var values = entry.values.map(function (value) {
      return value !== null && value > 0 ? value : 0;
    });
    var total = values.reduce(function (a, b) { return a + b; }, 0);
    var cx = (area.left + area.right) / 2;
    var cy = (area.top + area.bottom) / 2;
    var r = Math.max(Math.min(area.right - area.left, area.bottom - area.top) / 2 - 4, 4);
    var angle = -Math.PI / 2;
    values.forEach(function (value, index) {
      if (total <= 0 || value <= 0) {
        return;
      }
      var sweep = value / total * Math.PI * 2;
      var end = angle + Math.min(sweep, Math.PI * 2 - 0.0001);
      var point = function (at) {
        return (cx + r * Math.cos(at)).toFixed(2) + ',' + (cy + r * Math.sin(at)).toFixed(2);
      };
      var path = 'M' + cx + ',' + cy + ' L' + point(angle) + ' A' + r + ',' + r + ' 0 ' +
        (sweep > Math.PI ? 1 : 0) + ' 1 ' + point(end) + ' Z';
      var slice = svg('path', {
        d: path, fill: palette[index % palette.length], class: 'zarno-graph-slice'
      });
      var label = svg('title');
      label.textContent = (labels[index] || '') + ': ' + value;
      slice.appendChild(label);
      node.appendChild(slice);
      angle += sweep;
    });
  }

  function drawCandles(node, candles, options, area) {
    // Kept as it goes, as in drawSeries: four prices for each of the most candles a graph holds
    // are too many arguments for Math.min.apply.
    var minimum = Infinity;
    var maximum = -Infinity;
    candles.forEach(function (candle) {
      numbers(candle.slice(1, 5)).forEach(function (value) {
        if (value !== null) {
          minimum = Math.min(minimum, value);
          maximum = Math.max(maximum, value);
        }
      });
    });
    if (minimum > maximum) {
      return;
    }
    var y = scale(minimum, maximum, area);
    axes(node, options, area, minimum, maximum, y);
    var slot = (area.right - area.left) / candles.length;
    candles.forEach(function (candle, index) {
      var v = numbers(candle.slice(1, 5));
      if (v.indexOf(null) >= 0) {
        return;
      }
      var x = area.left + slot * (index + 0.5);
      var rising = v[3] >= v[0];
      node.appendChild(svg('line', {
        x1: x, x2: x, y1: y(v[1]), y2: y(v[2]), class: 'zarno-graph-wick'
      }));
      node.appendChild(svg('rect', {
        x: x - slot * 0.3, y: Math.min(y(v[0]), y(v[3])), width: Math.max(slot * 0.6, 1),
        height: Math.max(Math.abs(y(v[0]) - y(v[3])), 1),
        class: rising ? 'zarno-graph-rise' : 'zarno-graph-fall'
      }));
      graphText(node, x, area.bottom + 14, 'middle', 'zarno-graph-tick', text(candle[0]));
    });
  }

  // ---- events ------------------------------------------------------------------------------

  var MODIFIERS = [['shiftKey', 1], ['ctrlKey', 2], ['altKey', 4], ['metaKey', 8]];

  function modifiers(event) {
    return MODIFIERS.reduce(function (bits, pair) {
      return event[pair[0]] ? bits | pair[1] : bits;
    }, 0);
  }

  function pointerPayload(event, control) {
    var box = control.el.getBoundingClientRect();
    return {
      x: Math.round(event.clientX - box.left), y: Math.round(event.clientY - box.top),
      button: event.button || 0, modifiers: modifiers(event), timestamp: Date.now()
    };
  }

  function keyPayload(event) {
    return {
      key: event.key, modifiers: modifiers(event), repeat: event.repeat === true,
      timestamp: Date.now()
    };
  }

  var DOM_EVENTS = {
    clicked: ['click', pointerPayload],
    doubleClicked: ['dblclick', pointerPayload],
    mouseDown: ['mousedown', pointerPayload],
    mouseUp: ['mouseup', pointerPayload],
    mouseMove: ['mousemove', pointerPayload],
    keyDown: ['keydown', keyPayload],
    keyUp: ['keyup', keyPayload],
    focusReceived: ['focusin', null],
    focusLost: ['focusout', null]
  };

  // Listens for the declared events only; the rest of the page's behaviour stays local.
  function wire(control) {
    if (!control.el) {
      return;
    }
    Object.keys(control.events).forEach(function (name) {
      var mapping = DOM_EVENTS[name];
      if (mapping) {
        // A label forwards its click to its input: listen where the click ends.
        var target = mapping[0] === 'click' && control.input && control.el.tagName === 'LABEL'
          ? control.input : control.el;
        target.addEventListener(mapping[0], function (event) {
          var owner = event.target.closest ? event.target.closest('[data-zarno-id]') : null;
          if ((mapping[0] === 'click' && control.unavailable) ||
              (owner !== control.el && mapping[1] !== null)) {
            return;
          }
          fire(control, name, mapping[1] ? mapping[1](event, control) : {});
        });
      } else if (name === 'contextMenu') {
        control.el.addEventListener('contextmenu', function (event) {
          event.preventDefault();
          fire(control, 'contextMenu', pointerPayload(event, control), function (reply) {
            if (reply.type === 'form.patch' && reply.cancelled !== true) {
              showPopup(control, event.clientX, event.clientY);
            }
          });
        });
      }
    });
  }

  function showPopup(control, x, y) {
    var popup = control.view.controls.filter(function (other) {
      return other.type === 'PopupMenu' && other.el;
    })[0];
    if (!popup) {
      return;
    }
    closeMenus();
    popup.el.style.position = 'fixed';
    popup.el.style.left = x + 'px';
    popup.el.style.top = y + 'px';
    popup.el.hidden = false;
    openMenu = popup.el;
  }

  // ---- start -------------------------------------------------------------------------------

  function start() {
    container = document.getElementById('zarno-forms');
    if (!container) {
      container = document.body.appendChild(element('main'));
      container.id = 'zarno-forms';
    }
    statusLine = document.getElementById('zarno-status');
    if (!statusLine) {
      statusLine = document.body.appendChild(element('p'));
      statusLine.id = 'zarno-status';
    }
    document.addEventListener('click', closeMenus);
    window.ZarnoBridge.onstate = function (state) {
      if (state !== 'open') {
        showStatus('connection ' + state, state === 'closed');
      }
    };
    window.ZarnoBridge.ready.then(function () { initializeForm(null); });
  }

  window.ZarnoForms = api;
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
