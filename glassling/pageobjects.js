// The page objects of Glasspane's pages ("qtWindow", "qtBrowser", "qtPage",
// "qtSettings", "qtNotificationWindow", "qtReminderWindow"), built in every
// frame at the start of its document. The configuration that follows this
// function (PageScript.cpp) names the objects and their members, the origin
// of the pages that may use them, and the state the document starts with.
//
// - A frame whose own URL is not of that origin gets the objects, but they
//   answer nothing and send nothing.
// - Reads are answered from this frame's copy of the state; calls and
//   property writes go to Glasspane over the bridge (glasspaneBridge).
// - Messages from Glasspane update the copy and run the callbacks connected
//   in this frame, each over a copy of the list taken when the message came.
// - The frame's callbacks are dropped when its document goes away.
//
// Nothing read from the state or passed by the page is written to the console.
(function (config) {
    'use strict';
    var bridge = window.glasspaneBridge;
    if (!bridge || window.qtSettings !== undefined)
        return;

    var isArray = Array.isArray;
    var hasOwn = Object.prototype.hasOwnProperty;
    var defineProperty = Object.defineProperty;
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var URLClass = URL;
    var names = config.messages;
    var consoleDebug = console.debug.bind(console);
    var consoleError = console.error.bind(console);
    // Names only, never values.
    function debug(text) {
        consoleDebug('[glassling] ' + text);
    }

    // Page writes of window properties reach this page's other frames too,
    // without signals, as they reach Glasspane.
    var SYNC = 'glassling:windowProperties';
    var frameToken = String(Math.random()) + String(Date.now());

    var privileged = false;
    try {
        privileged = config.origin !== '' && new URLClass(location.href).origin === config.origin;
    } catch (e) {
        privileged = false;
    }

    var INT_MIN = -2147483648;
    var INT_MAX = 2147483647;
    function isInt(value) {
        return typeof value === 'number' && Number.isInteger(value) && value >= INT_MIN &&
            value <= INT_MAX;
    }
    // The engine's typed reads of a page's value.
    function stringValue(value) {
        return typeof value === 'string' ? value : '';
    }
    function intValue(value) {
        if (typeof value !== 'number' || !isFinite(value))
            return 0;
        return Math.max(INT_MIN, Math.min(INT_MAX, Math.trunc(value)));
    }
    function boolValue(value) {
        return value === true;
    }

    // ---- the state ---------------------------------------------------------

    var FIELDS = {
        dashboardIsLoaded: 'b', locale: 's', personalTokenExpiry: 'i',
        limitedConnectivity: 'b', passwordProtected: 'b', logoutOnDisconnect: 'b',
        rememberMeSelected: 'b', browserHelperActive: 'b', fileManagerTransfers: 's'
    };
    var DEFAULTS = {b: false, i: 0, s: ''};
    function fits(type, value) {
        return type === 'b' ? typeof value === 'boolean' :
            type === 's' ? typeof value === 'string' : isInt(value);
    }

    var revision = 0;
    var properties = {};
    var settings = new Map();
    var storage = new Map();
    for (var field in FIELDS)
        properties[field] = DEFAULTS[FIELDS[field]];
    if (privileged) {
        var initial = config.state;
        revision = initial.revision;
        for (var f in FIELDS) {
            if (fits(FIELDS[f], initial.windowProperties[f]))
                properties[f] = initial.windowProperties[f];
        }
        initial.settings.forEach(function (pair) { settings.set(pair[0], pair[1]); });
        initial.storage.forEach(function (pair) { storage.set(pair[0], pair[1]); });
    }

    function propertiesJson() {
        var object = {};
        for (var field in FIELDS)
            object[field] = properties[field];
        return stringify(object, null, 4);
    }

    // The window properties from Glasspane's JSON: a member missing resets
    // its field, one of the wrong type keeps it; the two change signals go
    // at their steps. Not a JSON object: nothing changes.
    function takeProperties(json, quietly) {
        var object;
        try {
            object = parse(json);
        } catch (e) {
            return;
        }
        if (!object || typeof object !== 'object' || isArray(object))
            return;
        var order = ['dashboardIsLoaded', 'limitedConnectivity', 'browserHelperActive', 'locale',
                     'personalTokenExpiry', 'passwordProtected', 'fileManagerTransfers',
                     'logoutOnDisconnect', 'rememberMeSelected'];
        order.forEach(function (field) {
            var type = FIELDS[field];
            var before = properties[field];
            if (!hasOwn.call(object, field))
                properties[field] = DEFAULTS[type];
            else if (fits(type, object[field]))
                properties[field] = object[field];
            if (quietly || properties[field] === before)
                return;
            if (field === 'limitedConnectivity')
                propertiesChanged('limitedConnectivityChanged', properties[field]);
            else if (field === 'browserHelperActive')
                propertiesChanged('activeChanged', properties[field]);
        });
    }

    // ---- handlers ----------------------------------------------------------

    var signalNames = new WeakMap(); // signal object -> the signal's name
    var handlers = [];               // of this frame, in install order
    var released = false;

    function encodeForBridge(args) {
        var list = [];
        for (var i = 0; i < args.length; ++i) {
            var value = args[i];
            if (typeof value === 'string' || typeof value === 'boolean' || isInt(value)) {
                list.push(value);
            } else {
                debug('unknown arg!!');
                list.push(null);
            }
        }
        return list;
    }

    // What every page object shares: the privileged rule, connect and
    // disconnect of signal objects, calls sent on to Glasspane, and the
    // running of callbacks for a signal from Glasspane.
    function BaseHandler() {
        this.callbacks = new Map();
    }
    BaseHandler.prototype.execute = function (name, receiver, args) {
        if (!privileged)
            return;
        if (name === 'connect')
            this.register(receiver, args);
        else if (name === 'disconnect' && signalNames.has(receiver))
            this.unregister(receiver, args);
        else
            this.proxy(name, args);
    };
    BaseHandler.prototype.register = function (receiver, args) {
        var name = signalNames.get(receiver);
        if (name === undefined)
            return;
        if (args.length === 1 && typeof args[0] === 'function') {
            if (!this.callbacks.has(name))
                this.callbacks.set(name, []);
            debug('registered callback for "' + name + '"');
            this.callbacks.get(name).push(args[0]);
        }
        this.callbacks.forEach(function (list, signal) {
            debug('found ' + list.length + ' for callback ' + signal);
        });
    };
    BaseHandler.prototype.unregister = function (receiver, args) {
        var name = signalNames.get(receiver);
        debug('unregistered callback for "' + name + '"');
        if (args.length !== 1 || typeof args[0] !== 'function' || !this.callbacks.has(name))
            return;
        var fn = args[0];
        var left = this.callbacks.get(name).filter(function (callback) { return callback !== fn; });
        if (left.length)
            this.callbacks.set(name, left);
        else
            this.callbacks.delete(name);
    };
    BaseHandler.prototype.proxy = function (name, args) {
        bridge.send(name, encodeForBridge(args));
    };
    // Booleans, integers and strings become the callbacks' arguments; an
    // empty position is left out.
    BaseHandler.prototype.handleBasicSignal = function (name, args) {
        var list = this.callbacks.get(name);
        if (!list)
            return;
        var callArgs = args.filter(function (value) {
            return typeof value === 'boolean' || typeof value === 'string' || isInt(value);
        });
        runAll(list.slice(), callArgs);
    };
    BaseHandler.prototype.releaseCallbacks = function () {
        this.callbacks.clear();
    };
    BaseHandler.prototype.handleMessage = function (name, args) {
        this.handleBasicSignal(name, args);
    };

    function run(fn, args) {
        try {
            fn.apply(undefined, args);
        } catch (e) {
            // A callback's fault does not keep the signal from the others.
        }
    }
    function runAll(list, args) {
        for (var i = 0; i < list.length && !released; ++i) {
            debug('doing the callback!');
            run(list[i], args);
        }
    }

    // "qtWindow", "qtBrowser" and "qtPage" of a main-window view.
    function MainWindowHandler() {
        BaseHandler.call(this);
        this.contextMenuCallback = null;
        this.saveDialogCallback = null;
        this.saveFolderDialogCallback = null;
        this.propertiesEvents = true;
    }
    MainWindowHandler.prototype = Object.create(BaseHandler.prototype);
    MainWindowHandler.prototype.execute = function (name, receiver, args) {
        if (!privileged)
            return;
        switch (name) {
        case 'isDevedazTessel':
            return true;
        case 'getTransferStatus':
            return properties.fileManagerTransfers;
        case 'logoutOnDisconnect':
            return properties.logoutOnDisconnect;
        case 'rememberMeSelected':
            return properties.rememberMeSelected;
        case 'getStorageValue':
            var value = storage.get(stringValue(args[0]));
            return value === undefined ? '' : value;
        case 'showContextMenu':
            this.showContextMenu(args);
            return;
        case 'showSaveDialogAsync':
            if (args.length === 2 && typeof args[1] === 'function') {
                this.saveDialogCallback = args[1];
                bridge.send(names.showSaveDialog, [stringValue(args[0])]);
            }
            return;
        case 'showSaveFolderDialogAsync':
            if (args.length === 1 && typeof args[0] === 'function') {
                this.saveFolderDialogCallback = args[0];
                bridge.send(names.showSaveFolderDialog, []);
            }
            return;
        }
        BaseHandler.prototype.execute.call(this, name, receiver, args);
    };
    // The menu's entries, read within a bound: at most config.menu.items
    // entries, each cut to config.menu.itemLength characters.
    MainWindowHandler.prototype.showContextMenu = function (args) {
        if (args.length !== 2 || !isArray(args[0]) || typeof args[1] !== 'function')
            return;
        var items = args[0];
        var length = intValue(items.length);
        var count = Math.min(length, config.menu.items);
        var entries = [];
        for (var i = 0; i < count; ++i) {
            var text = stringValue(items[i]);
            if (text.length > config.menu.itemLength) {
                var cut = config.menu.itemLength;
                var last = text.charCodeAt(cut - 1);
                if (last >= 0xd800 && last <= 0xdbff)
                    --cut; // not half a character
                text = text.slice(0, cut);
            }
            entries.push(text);
        }
        if (length > count)
            debug('showContextMenu: ' + length + ' entries, the first ' + count + ' taken');
        this.contextMenuCallback = args[1];
        bridge.send(names.showContextMenu, entries);
    };
    MainWindowHandler.prototype.handleMessage = function (name, args) {
        debug('handleMesage -' + name);
        if (name === names.ctxMenuClicked) {
            debug('got contextmenu clicked');
            if (args.length === 1 && isInt(args[0]) && this.contextMenuCallback) {
                debug('executing!');
                run(this.contextMenuCallback, [args[0]]);
            }
        } else if (name === names.contextMenuClosed) {
            this.contextMenuCallback = null;
            this.handleBasicSignal(name, args);
        } else if (name === names.saveDialogResult) {
            this.saveResult('saveDialogCallback', args);
        } else if (name === names.saveFolderDialogResult) {
            this.saveResult('saveFolderDialogCallback', args);
        } else {
            this.handleBasicSignal(name, args);
        }
    };
    // A save dialog's answer: the stored callback is dropped, and runs only
    // for a path (a cancelled dialog calls nothing back).
    MainWindowHandler.prototype.saveResult = function (slot, args) {
        var path = args.length === 1 && typeof args[0] === 'string' ? args[0] : '';
        var callback = this[slot];
        this[slot] = null;
        if (callback && path !== '')
            run(callback, [path]);
    };
    MainWindowHandler.prototype.propertyChanged = function (signal, value) {
        if (!this.propertiesEvents)
            return;
        debug('MainWindowV8Handler::' + (signal === 'activeChanged' ? 'onActiveChanged' :
                                         'onLimitedConnectivityChanged'));
        var list = this.callbacks.get(signal);
        if (list)
            runAll(list.slice(), [value]);
    };
    MainWindowHandler.prototype.releaseCallbacks = function () {
        this.propertiesEvents = false;
        this.contextMenuCallback = null;
        this.saveDialogCallback = null;
        this.saveFolderDialogCallback = null;
        BaseHandler.prototype.releaseCallbacks.call(this);
    };

    // "qtSettings".
    function SettingsHandler() {
        BaseHandler.call(this);
    }
    SettingsHandler.prototype = Object.create(BaseHandler.prototype);
    SettingsHandler.prototype.execute = function (name, receiver, args) {
        if (!privileged)
            return;
        if (name === 'getSetting') {
            if (args.length !== 1)
                return;
            var value = settings.get(stringValue(args[0]));
            return value === undefined ? '' : value;
        }
        BaseHandler.prototype.execute.call(this, name, receiver, args);
    };

    // "qtNotificationWindow" and "qtReminderWindow".
    function NotificationWindowHandler() {
        BaseHandler.call(this);
    }
    NotificationWindowHandler.prototype = Object.create(BaseHandler.prototype);
    NotificationWindowHandler.prototype.execute = function (name, receiver, args) {
        if (!privileged)
            return;
        if (name === 'requestHeight') {
            var height = args.length === 0 ? 300 : intValue(args[0]);
            bridge.send(names.requestHeight, [height, config.scale]);
            return;
        }
        BaseHandler.prototype.execute.call(this, name, receiver, args);
    };

    function propertiesChanged(signal, value) {
        handlers.forEach(function (handler) {
            if (handler instanceof MainWindowHandler)
                handler.propertyChanged(signal, value);
        });
    }

    // ---- the objects -------------------------------------------------------

    function makeFunction(handler, name) {
        return function () {
            var args = [];
            for (var i = 0; i < arguments.length; ++i)
                args.push(arguments[i]);
            return handler.execute(name, this, args);
        };
    }

    function setMember(object, name, value) {
        defineProperty(object, name, {value: value, writable: true, enumerable: true,
                                      configurable: true});
    }

    var propertyByName = {};
    config.properties.forEach(function (property) {
        propertyByName[property.object + '.' + property.name] = property;
    });

    function installProperty(object, objectName, name) {
        var property = propertyByName[objectName + '.' + name];
        var get, set;
        if (property) {
            get = function () {
                return privileged ? properties[property.field] : undefined;
            };
            set = function (value) {
                if (!privileged) {
                    consoleError("rejecting call to set '" + name + "' -- not a priviledged caller");
                    return;
                }
                if (!property.writable)
                    return;
                var type = property.type;
                var next = type === 'b' ? boolValue(value) :
                    type === 'i' ? intValue(value) : stringValue(value);
                if (properties[property.field] === next)
                    return;
                properties[property.field] = next;
                var json = propertiesJson();
                bridge.send(names.properties, [json]);
                bridge.broadcast(SYNC, [frameToken, json]);
            };
        } else {
            // "isMac" of the toasts: false, and not written.
            get = function () {
                return privileged ? false : undefined;
            };
            set = function () {};
        }
        defineProperty(object, name, {get: get, set: set, enumerable: true, configurable: true});
    }

    function installSignal(object, name, handler, withDisconnect) {
        var signal = {};
        signalNames.set(signal, name);
        setMember(signal, 'connect', makeFunction(handler, 'connect'));
        if (withDisconnect)
            setMember(signal, 'disconnect', makeFunction(handler, 'disconnect'));
        setMember(object, name, signal);
    }

    var mainHandler = null;
    config.objects.forEach(function (described) {
        var handler;
        if (described.name === 'qtSettings') {
            handler = new SettingsHandler();
        } else if (described.name === 'qtNotificationWindow' || described.name === 'qtReminderWindow') {
            handler = new NotificationWindowHandler();
        } else {
            // One handler for "qtWindow", "qtBrowser" and "qtPage".
            handler = mainHandler || (mainHandler = new MainWindowHandler());
        }
        if (handlers.indexOf(handler) < 0)
            handlers.push(handler);
        var object = {};
        described.members.forEach(function (member) {
            var name = member[0];
            var kind = member[1];
            if (kind === 'function')
                setMember(object, name, makeFunction(handler, name));
            else if (kind === 'signal')
                installSignal(object, name, handler, true);
            else if (kind === 'signalConnectOnly')
                installSignal(object, name, handler, false);
            else
                installProperty(object, described.name, name);
        });
        setMember(window, described.name, object);
    });

    // ---- messages from Glasspane -------------------------------------------

    var COUNTS = {};
    COUNTS[names.properties] = 1;
    COUNTS[names.cacheSetting] = 2;
    COUNTS[names.storage] = 2;
    names.viewTypes.forEach(function (view) { COUNTS[view] = 1; });

    function onMessage(name, args) {
        if (released || typeof name !== 'string' || !isArray(args))
            return;
        if (name === SYNC) {
            if (args[0] !== frameToken && typeof args[1] === 'string')
                takeProperties(args[1], true);
            return;
        }
        if (hasOwn.call(COUNTS, name)) {
            // The state message's revision: this document's copy may hold it already.
            var stamp = args[COUNTS[name]];
            if (isInt(stamp) && stamp <= revision)
                return;
            if (isInt(stamp))
                revision = stamp;
            if (name === names.properties) {
                takeProperties(stringValue(args[0]), false);
            } else if (name === names.cacheSetting) {
                settings.set(stringValue(args[0]), stringValue(args[1]));
            } else if (name === names.storage) {
                var key = stringValue(args[0]);
                var value = stringValue(args[1]);
                var previous = storage.get(key);
                storage.set(key, value);
                dispatch('storageChanged', [key, value, previous === undefined ? '' : previous]);
            }
            return;
        }
        dispatch(name, args);
    }

    // Every handler of this frame but "qtSettings"'s, over a copy of the list.
    function dispatch(name, args) {
        var current = handlers.slice();
        for (var i = 0; i < current.length && !released; ++i) {
            if (!(current[i] instanceof SettingsHandler))
                current[i].handleMessage(name, args);
        }
    }

    function release() {
        if (released)
            return;
        released = true;
        handlers.forEach(function (handler) { handler.releaseCallbacks(); });
    }

    if (privileged) {
        bridge.onMessage(onMessage);
        window.addEventListener('unload', release);
    }
})
