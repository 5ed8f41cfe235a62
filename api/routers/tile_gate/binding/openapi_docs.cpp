/*
 * Builds the parameter and header parts of the OpenAPI description as Python dicts from the core's
 * tables. Parameters that name layers depend on LAYER_CONFIG, which can change while the service
 * runs, so a fixed dict would go stale. operation_extra therefore returns an instance of a dict
 * subclass whose items() calls a stored builder and lists the layers of that moment. The same
 * instance also holds an ordinary copy made at registration. Headers have no such dependency and
 * are built directly.
 */
#include "binding/openapi_docs.hpp"

#include <string>
#include <vector>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/function.hpp"

namespace kavu::tile_gate {

namespace {

py::dict header_object(const core::DocumentedHeader& header) {
    py::dict schema;
    schema["type"] = header.integer ? "integer" : "string";
    py::dict documented;
    documented["description"] = std::string(header.description);
    documented["schema"] = schema;
    documented["example"] =
        header.integer ? json_value(header.example) : py::object(py::str(std::string(header.example)));
    return documented;
}

const char* type_name(core::ParameterType type) {
    switch (type) {
        case core::ParameterType::Integer:
            return "integer";
        case core::ParameterType::Number:
            return "number";
        case core::ParameterType::Boolean:
            return "boolean";
        // String leaves the switch for the return below, which also gives the function a value on
        // every path.
        case core::ParameterType::String:
            break;
    }
    return "string";
}

// "max_features" -> "Max Features", the title the framework gives a parameter.
std::string title_of(std::string_view name) {
    // Edited in place, as the length never changes. A word starts at the beginning and after each
    // underscore, and only a to z are raised. A leading digit uses up the word start, so "2d_view"
    // becomes "2d View".
    std::string title(name);
    bool word_start = true;
    for (char& c : title) {
        if (c == '_') {
            c = ' ';
            word_start = true;
        } else {
            if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            word_start = false;
        }
    }
    return title;
}

// The catalogue's names now, with the composite form or "all" as `choice` says.
void add_layer_names(py::dict& schema, core::LayerChoice choice) {
    py::list names;
    for (py::handle name : names::LAYER_CONFIG()) names.append(name);
    if (choice == core::LayerChoice::CatalogueOrAll) names.append(std::string(core::ALL_LAYERS_NAME));
    // A single name can be listed in full as an enum. Only a comma-separated list needs the
    // pattern built below.
    if (choice != core::LayerChoice::CatalogueOrList) {
        schema["enum"] = names;
        return;
    }
    // re.escape keeps a character such as "." or "+" in a layer name literal inside the pattern.
    py::object escape = py::module_::import("re").attr("escape");
    std::string alternatives;
    for (py::handle name : names) alternatives += (alternatives.empty() ? "" : "|") + to_str(escape(name));
    py::dict one, several;
    one["enum"] = names;
    // With the layers plots and beacons this is ^(plots|beacons)(,(plots|beacons))+$, which
    // accepts "plots,beacons". The + demands at least one comma, so "plots" alone matches only the
    // enum branch and the two alternatives stay apart.
    several["pattern"] = "^(" + alternatives + ")(,(" + alternatives + "))+$";
    py::list any_of;
    any_of.append(one);
    any_of.append(several);
    schema["anyOf"] = any_of;
}

py::dict parameter_object(const core::ParameterDoc& doc) {
    py::dict schema;
    schema["type"] = type_name(doc.type);
    if (doc.minimum) schema["minimum"] = *doc.minimum;
    if (doc.maximum) schema["maximum"] = *doc.maximum;
    if (!doc.default_value.empty()) schema["default"] = json_value(doc.default_value);
    if (doc.layers != core::LayerChoice::None) add_layer_names(schema, doc.layers);
    schema["title"] = title_of(doc.name);
    py::dict parameter;
    parameter["name"] = std::string(doc.name);
    parameter["in"] = doc.in == core::ParameterIn::Path ? "path" : "query";
    // An empty `default_value` means that there is no default, and the parameter is then required.
    parameter["required"] = doc.default_value.empty();
    parameter["schema"] = schema;
    parameter["description"] = std::string(doc.description);
    // Parsed as JSON whatever the parameter's type, so a string example must be stored with its
    // JSON quotes, unlike the string example of a header.
    parameter["example"] = json_value(doc.example);
    return parameter;
}

py::tuple parameter_objects(std::span<const core::ParameterDoc> docs) {
    py::list out;
    for (const core::ParameterDoc& doc : docs) out.append(parameter_object(doc));
    return py::tuple(out);
}

constexpr const char* PARAMETERS_KEY = "parameters";
constexpr const char* BUILD_ATTRIBUTE = "_parameters";

// dict.items() of the extra: the parameters built now.
py::object live_items(py::object self) {
    // The dict's stored content is ignored here. Only a reader that calls items() gets fresh
    // parameters; indexing the extra finds the copy that operation_extra stored.
    py::list items;
    items.append(py::make_tuple(PARAMETERS_KEY, self.attr(BUILD_ATTRIBUTE)()));
    return items;
}

py::object extra_class() {
    // The class is made once, on first use, and kept for the life of the process, so all extras
    // share one type. The subclass is needed because a plain dict can neither override items() nor
    // take the builder as an attribute.
    static py::object* cls = [] {
        py::module_ m = module();
        py::dict body;
        body["__module__"] = m.attr("__name__");
        body["__qualname__"] = "operation_extra";
        body["__doc__"] = "openapi_extra of a route: its parameters, built each time the description is.";
        body["items"] = bridge::make_function(
            bridge::FunctionInfo{m, "items", "operation_extra.items", "The parameters, built now."}, &live_items,
            {bridge::param("self")});
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
        py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
        // Calling `type` with a name, bases and a body does what a class statement does.
        return new py::object(type("operation_extra", py::make_tuple(dict_type), body));
    }();
    return *cls;
}

}  // namespace

py::object json_value(std::string_view json) {
    // json.loads is looked up once and kept without ever being freed, so no reference is dropped
    // after the interpreter has ended.
    static py::object* loads = new py::object(py::module_::import("json").attr("loads"));
    return (*loads)(py::str(json.data(), json.size()));
}

py::dict documented_headers(core::AnswerHeaders headers) {
    py::dict out;
    auto add = [&](const core::DocumentedHeader& header) {
        out[py::str(std::string(header.name))] = header_object(header);
    };
    switch (headers) {
        case core::AnswerHeaders::None:
            break;
        case core::AnswerHeaders::CacheControl:
            add(core::CACHE_CONTROL_DOC);
            break;
        // Differs from Cacheable only by the added X-Cache header.
        case core::AnswerHeaders::CacheableHit:
            add(core::CACHE_CONTROL_DOC);
            add(core::ETAG_DOC);
            add(core::X_CACHE_DOC);
            break;
        case core::AnswerHeaders::Cacheable:
            add(core::CACHE_CONTROL_DOC);
            add(core::ETAG_DOC);
            break;
        case core::AnswerHeaders::RetryAfter:
            add(core::RETRY_AFTER_DOC);
            break;
    }
    return out;
}

py::object operation_extra(std::span<const core::ParameterDoc> parameters) {
    // The copy stored below is built at once, so LAYER_CONFIG must already be on the module when a
    // parameter names layers.
    py::object extra = extra_class()();
    // What a plain reading of the dict finds: the parameters as at start-up.
    extra[py::str(PARAMETERS_KEY)] = parameter_objects(parameters);
    // The lambda copies the span, not the ParameterDocs behind it, so the table must outlive the
    // extra.
    auto build = [parameters](std::vector<py::object>&) -> py::object { return parameter_objects(parameters); };
    py::module_ m = module();
    // Stored on the instance and not on the class, the function is not bound as a method, so
    // live_items calls it without arguments.
    extra.attr(BUILD_ATTRIBUTE) =
        bridge::make_function(bridge::FunctionInfo{m, "parameters", "operation_extra.parameters", nullptr},
                              bridge::FunctionKind::Plain, {}, build);
    return extra;
}

}  // namespace kavu::tile_gate
