// Directives of the connection page.
(function () {
    'use strict';

    var directives = angular.module('Connection.directives', ['Connection.services']);

    // Puts a text with its markup into the element and keeps it updated. Only
    // for texts of our own string table or texts escaped before.
    directives.directive('vtBindHtmlUnsafe', function () {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                scope.$watch(attrs.vtBindHtmlUnsafe, function (value) {
                    element.html(value === undefined || value === null ? '' : String(value));
                });
            }
        };
    });

    // The animated spinner picture.
    directives.directive('vtSpinner', function () {
        return {
            restrict: 'A',
            template: '<object class="spinner" type="application/xhtml+xml" data="assets/images/spinner.xhtml"></object>'
        };
    });

    // The dialog box of the tesselDialog service; a click outside the box
    // closes it.
    directives.directive('vtDialog', ['tesselDialog', function (tesselDialog) {
        return {
            restrict: 'A',
            template:
                '<div class="dialog-backdrop" id="dialog" ng-if="dialog.active" ng-click="dialog.close()">' +
                '<div class="dialog-box" ng-click="$event.stopPropagation()">' +
                '<h3 class="dialog-title" ng-if="dialog.active.title" ng-bind="dialog.active.title"></h3>' +
                '<p class="dialog-label" ng-if="dialog.active.label" ng-bind="dialog.active.label"></p>' +
                '<div class="dialog-content" vt-bind-html-unsafe="dialog.active.content"></div>' +
                '<div class="dialog-buttons">' +
                '<button ng-repeat="button in dialog.active.buttons" ng-click="dialog.press(button)" ng-bind="button.text"></button>' +
                '</div></div></div>',
            link: function (scope) {
                scope.dialog = tesselDialog;
            }
        };
    }]);
})();
