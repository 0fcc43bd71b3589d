// Services of the connection page: the dialog queue and text escaping.
(function () {
    'use strict';

    var services = angular.module('Connection.services', []);

    // Turns text into markup that shows exactly that text.
    services.factory('escapeHtml', function () {
        return function (text) {
            return String(text === undefined || text === null ? '' : text)
                .replace(/&/g, '&amp;')
                .replace(/</g, '&lt;')
                .replace(/>/g, '&gt;')
                .replace(/"/g, '&quot;')
                .replace(/'/g, '&#39;');
        };
    });

    // One modal dialog at a time; later ones wait in a queue. A dialog is
    // {title, label, content (markup), buttons: [{text, callback, close}]};
    // a button closes the dialog after its callback unless close is false.
    services.factory('tesselDialog', function () {
        var queue = [];
        var service = {
            active: null,
            open: function (dialog) {
                queue.push(dialog);
                if (!service.active)
                    service.next();
            },
            next: function () {
                service.active = queue.length ? queue.shift() : null;
            },
            close: function () {
                if (service.active)
                    service.next();
            },
            press: function (button) {
                if (button.callback)
                    button.callback();
                if (button.close !== false)
                    service.close();
            }
        };
        return service;
    });
})();
