// generate_plan_sheet: the print sheet of a survey plan, on A4 or A3 at a
// true standard scale, as PDF or PNG.
//
// The map frame shows what the plan shows (roads, neighbours, the parcel,
// its beacons and names, bearings and distances), with the names of the
// neighbours and roads where the records have them and the short legs
// numbered; beside it stand the title block, the coordinates of every beacon
// and the schedule of the short legs. The core chooses the paper, the scale
// and where everything goes; labels that collide are moved as on the plan.
#include <string>

#include "core/beacons.hpp"
#include "core/scale.hpp"
#include "core/sheet_layout.hpp"
#include "core/style.hpp"
#include "figure.hpp"
#include "plots.hpp"
#include "pytext/pytext.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = core::style;

namespace {

constexpr double MM_PER_INCH = 25.4;

core::Vec2 point_xy(py::handle point) { return {as_double(point.attr("x")), as_double(point.attr("y"))}; }

std::string fixed2(double v) { return pytext::format_fixed(v, 2); }

py::list pair(double a, double b) {
    py::list l;
    l.append(a);
    l.append(b);
    return l;
}

// One page-wide axes in paper millimetres, for the title block and tables.
py::object page_axes(py::handle fig, const core::Paper& paper) {
    py::list rect;
    for (int v : {0, 0, 1, 1}) rect.append(v);
    py::object ax = fig.attr("add_axes")(rect);
    ax.attr("set_xlim")(py::make_tuple(0, paper.width_mm));
    ax.attr("set_ylim")(py::make_tuple(0, paper.height_mm));
    ax.attr("axis")("off");
    return ax;
}

void frame_rect(py::handle ax, const core::RectMm& r, double linewidth) {
    py::object rect = globals::patches().attr("Rectangle")(
        py::make_tuple(r.x, r.y), r.w, r.h, "linewidth"_a = linewidth, "edgecolor"_a = "black", "facecolor"_a = "none");
    ax.attr("add_patch")(rect);
}

void rule(py::handle ax, double x0, double x1, double y, double linewidth) {
    ax.attr("plot")(pair(x0, x1), pair(y, y), "color"_a = "black", "linewidth"_a = linewidth);
}

void cell(py::handle ax, double x, double y, const std::string& text, bool right, bool bold = false) {
    ax.attr("text")(x, y, text, "fontsize"_a = core::TABLE_FONT_PT, "ha"_a = right ? "right" : "left",
                    "va"_a = "baseline", "fontweight"_a = bold ? "bold" : "normal");
}

// Line spacing that puts the lines of a multi-line text one table row
// apart. How matplotlib turns a spacing into a distance between baselines
// differs between its releases, but in each the distance grows linearly
// with the spacing: two probes at spacings 1 and 2 give the line.
double row_linespacing(py::handle fig, py::handle ax, py::handle renderer) {
    auto height = [&](const char* text, double linespacing) {
        py::object t = ax.attr("text")(0, 0, text, "fontsize"_a = core::TABLE_FONT_PT, "linespacing"_a = linespacing);
        const double h = as_double(t.attr("get_window_extent")(renderer).attr("height"));
        t.attr("remove")();
        return h;
    };
    auto pitch = [&](double linespacing) { return height("lp\nlp", linespacing) - height("lp", linespacing); };
    const double at_one = pitch(1.0), at_two = pitch(2.0);
    const double per_unit = at_two - at_one;
    const double row_px = core::TABLE_ROW_MM * as_double(fig.attr("dpi")) / MM_PER_INCH;
    return per_unit > 0 ? 1.0 + (row_px - at_one) / per_unit : 1.0;
}

// A table part: its frame, caption and headings, and each column's cells
// as one text of a line per row (a text per cell would cost a sheet of a
// long boundary hundreds of texts).
template <std::size_t N>
void draw_table(py::handle ax, double linespacing, const std::vector<core::TablePart>& parts, const char* caption,
                const std::array<core::TableColumn, N>& columns, const std::vector<std::vector<std::string>>& rows) {
    for (const core::TablePart& part : parts) {
        frame_rect(ax, part.frame, 0.6);
        const double cx = part.frame.x + 0.8;
        cell(ax, cx, core::table_row_y(part.frame, 0), caption, false, true);
        for (const core::TableColumn& c : columns)
            cell(ax, core::table_cell_x(part.frame, c), core::table_row_y(part.frame, 1), c.heading, c.right_aligned,
                 true);
        rule(ax, part.frame.x, part.frame.right(), part.frame.top() - core::TABLE_HEAD_ROWS * core::TABLE_ROW_MM, 0.5);
        if (part.rows == 0) continue;
        // matplotlib sets a multi-line text's last baseline on its "baseline".
        const double y = core::table_row_y(part.frame, core::TABLE_HEAD_ROWS + part.rows - 1);
        for (std::size_t c = 0; c < N; ++c) {
            std::string lines;
            for (std::size_t r = 0; r < part.rows; ++r) {
                if (r) lines += '\n';
                lines += rows[part.first_row + r][c];
            }
            const char* align = columns[c].right_aligned ? "right" : "left";
            ax.attr("text")(core::table_cell_x(part.frame, columns[c]), y, lines, "fontsize"_a = core::TABLE_FONT_PT,
                            "ha"_a = align, "multialignment"_a = align, "va"_a = "baseline",
                            "linespacing"_a = linespacing);
        }
    }
}

// The lines of the title block, top down, and the certificate box below them.
void draw_title_block(py::handle ax, const core::RectMm& r, const std::vector<std::pair<std::string, bool>>& lines) {
    frame_rect(ax, r, 1.0);
    const double x = r.x + 3;
    double y = r.top() - 6;
    bool first = true;
    for (const auto& [text, bold] : lines) {
        ax.attr("text")(x, y, text, "fontsize"_a = first ? 11 : 7.5, "fontweight"_a = bold ? "bold" : "normal",
                        "ha"_a = "left", "va"_a = "baseline");
        y -= first ? 6.5 : 4.4;
        first = false;
    }
    // The surveyor's certificate: a box left empty for signature and seal.
    const core::RectMm box{r.x + 3, r.y + 3, r.w - 6, y - r.y - 3};
    frame_rect(ax, box, 0.6);
    ax.attr("text")(box.x + 1.5, box.top() - 3.5, "Surveyor's certificate", "fontsize"_a = 7, "fontweight"_a = "bold",
                    "ha"_a = "left", "va"_a = "baseline");
}

std::string text_of(py::handle obj) { return utf8(str_form(obj)); }

// The longest line part of a road clipped to the view, or None.
py::object longest_line(py::handle geom) {
    const std::string t = utf8(py::str(geom.attr("geom_type")));
    if (t == "LineString") return py::reinterpret_borrow<py::object>(geom);
    if (t == "Polygon") return geom.attr("exterior");
    if (t.rfind("Multi", 0) == 0 || t == "GeometryCollection") {
        py::object best = py::none();
        double best_len = -1;
        py::object parts = geom.attr("geoms");
        for (py::handle part : parts) {
            py::object line = longest_line(part);
            if (line.is_none()) continue;
            const double len = as_double(line.attr("length"));
            if (len > best_len) {
                best_len = len;
                best = line;
            }
        }
        return best;
    }
    return py::none();
}

double upright(core::Vec2 d) { return core::upright_angle(d).angle; }

// The scale bar sets its unit a fixed share of the view right of the last
// tick, where the last figure can reach over it; on the sheet the unit
// starts just right of that figure instead.
void clear_scale_bar_unit(py::handle fig, py::handle ax, py::handle renderer) {
    py::object texts = ax.attr("texts");
    const std::size_t n = py::len(texts);
    if (n < 2) return;
    py::object unit = texts[py::int_(n - 1)], last_figure = texts[py::int_(n - 2)];
    const double right_px = as_double(last_figure.attr("get_window_extent")(renderer).attr("x1"));
    const double gap_px = as_double(fig.attr("dpi")) / MM_PER_INCH * 0.8;
    py::object inverse = ax.attr("transData").attr("inverted")();
    py::object at = inverse.attr("transform")(py::make_tuple(right_px + gap_px, 0.0));
    py::object position = unit.attr("get_position")();
    unit.attr("set_position")(py::make_tuple(at[py::int_(0)], position[py::int_(1)]));
}

}  // namespace

py::dict generate_plan_sheet(py::object parcel_data, py::object selected_parcel_number, py::object road_data,
                             py::object columnname, py::object lga, py::object district, py::object drawn_on,
                             py::object format, py::object dpi) {
    const std::string fmt = utf8(py::str(format));
    if (fmt != "pdf" && fmt != "png") throw py::value_error("format must be \"pdf\" or \"png\", not " + fmt);

    py::object target = selected_parcel(parcel_data, columnname, selected_parcel_number);
    py::object target_geom = project_shape(target[py::str("geometry")]);
    py::object get = target.attr("get");

    // The beacons in boundary order, and the legs the plan labels or lists.
    py::object beacons = get("boundary", py::list());
    std::vector<core::Vec2> positions;
    std::vector<std::string> names;
    for (py::handle b : beacons) {
        positions.push_back(point_xy(project_shape(b[py::str("geometry")])));
        names.push_back(text_of(b.attr("get")("beacon_name", "?")));
    }
    std::vector<double> legs;
    for (std::size_t i = 0, n = positions.size(); i < n; ++i) {
        const core::Vec2 prev = positions[(i + n - 1) % n], here = positions[i], next = positions[(i + 1) % n];
        if (core::corner_bisector(prev, here, next, vector_math())) legs.push_back(vector_math().norm(next - here));
    }

    py::object bounds = target_geom.attr("bounds");
    const core::GroundWindow ground =
        core::sheet_ground(as_double(bounds[py::int_(0)]), as_double(bounds[py::int_(1)]),
                           as_double(bounds[py::int_(2)]), as_double(bounds[py::int_(3)]));
    const core::SheetChoice sheet = core::choose_sheet(ground, positions.size(), legs);
    const core::SheetLayout& layout = sheet.layout;
    const core::Paper& paper = layout.paper;
    const double scale = sheet.scale;

    const int dots = py::int_(dpi).cast<int>();
    PlanFigure figure(globals::plt(), paper.width_mm / MM_PER_INCH, paper.height_mm / MM_PER_INCH, dots);
    const py::object& fig = figure.fig();
    py::object page = page_axes(fig, paper);

    // ---- the map frame, at 1:scale -----------------------------------------------------
    const core::RectMm& f = layout.map_frame;
    py::list rect;
    for (double v : {f.x / paper.width_mm, f.y / paper.height_mm, f.w / paper.width_mm, f.h / paper.height_mm})
        rect.append(v);
    py::object ax = fig.attr("add_axes")(rect);
    ax.attr("set_xlim")(py::make_tuple(sheet.xlim_lo, sheet.xlim_hi));
    ax.attr("set_ylim")(py::make_tuple(sheet.ylim_lo, sheet.ylim_hi));
    ax.attr("set_xticks")(py::list());
    ax.attr("set_yticks")(py::list());

    py::list corners;
    corners.append(py::make_tuple(sheet.xlim_lo, sheet.ylim_lo));
    corners.append(py::make_tuple(sheet.xlim_hi, sheet.ylim_lo));
    corners.append(py::make_tuple(sheet.xlim_hi, sheet.ylim_hi));
    corners.append(py::make_tuple(sheet.xlim_lo, sheet.ylim_hi));
    py::object viewport_poly = globals::Polygon()(corners);

    std::vector<DrawnLabel> labels;
    const int fontsize = core::label_font_size(scale);

    py::list road_geoms;
    py::list road_names;
    if (truthy(road_data)) {
        for (py::handle r : road_data) {
            road_geoms.append(project_shape(r[py::str("geometry")]));
            road_names.append(r.attr("get")("name", py::none()));
        }
    }
    draw_roads(ax, road_geoms, viewport_poly);
    {
        // Each road's name once, along the longest part of it in view.
        py::set named;
        for (std::size_t i = 0; i < py::len(road_geoms); ++i) {
            py::object name = road_names[i];
            if (name.is_none() || !truthy(name) || named.contains(name)) continue;
            py::object clipped = road_geoms[i].attr("intersection")(viewport_poly);
            if (truthy(clipped.attr("is_empty"))) continue;
            py::object line = longest_line(clipped);
            if (line.is_none() || as_double(line.attr("length")) < scale / 1000 * 30) continue;
            named.add(name);
            const core::Vec2 mid = point_xy(line.attr("interpolate")(0.5, "normalized"_a = true));
            const core::Vec2 a = point_xy(line.attr("interpolate")(0.45, "normalized"_a = true));
            const core::Vec2 b = point_xy(line.attr("interpolate")(0.55, "normalized"_a = true));
            DrawnLabel l;
            l.text = ax.attr("text")(mid.x, mid.y, text_of(name), "fontsize"_a = fontsize - 3, "fontstyle"_a = "italic",
                                     "color"_a = style::ROAD_NAME_COLOUR, "ha"_a = "center", "va"_a = "center",
                                     "rotation"_a = upright(b - a), "rotation_mode"_a = "anchor",
                                     "zorder"_a = style::Z_ROAD_OUTLINE);
            l.role = core::LabelRole::RoadName;
            l.from = a;
            l.to = b;
            labels.push_back(l);
        }
    }

    for (py::handle p : parcel_data) {
        if (equal(p[columnname], selected_parcel_number)) continue;
        py::object n_geom = project_shape(p[py::str("geometry")]);
        if (!truthy(n_geom.attr("intersects")(viewport_poly))) continue;
        py::object xy = n_geom.attr("exterior").attr("xy");
        ax.attr("fill")(xy[py::int_(0)], xy[py::int_(1)], "color"_a = style::NEIGHBOUR_FILL,
                        "edgecolor"_a = style::NEIGHBOUR_EDGE, "linewidth"_a = style::NEIGHBOUR_EDGE_WIDTH,
                        "zorder"_a = style::Z_NEIGHBOUR);
        py::object name = p.attr("get")("name", py::none());
        if (name.is_none() || !truthy(name)) continue;
        py::object shown = n_geom.attr("intersection")(viewport_poly);
        if (truthy(shown.attr("is_empty"))) continue;
        const core::Vec2 at = point_xy(shown.attr("representative_point")());
        DrawnLabel l;
        l.text = ax.attr("text")(at.x, at.y, text_of(name), "fontsize"_a = fontsize - 3,
                                 "color"_a = style::NEIGHBOUR_NAME_COLOUR, "ha"_a = "center", "va"_a = "center",
                                 "zorder"_a = style::Z_NEIGHBOUR + 1);
        l.role = core::LabelRole::NeighbourName;
        l.from = l.to = at;
        labels.push_back(l);
    }

    {
        py::object xy = target_geom.attr("exterior").attr("xy");
        ax.attr("fill")(xy[py::int_(0)], xy[py::int_(1)],
                        "color"_a = py::make_tuple(1, style::PARCEL_FILL_GREEN_BLUE, style::PARCEL_FILL_GREEN_BLUE, 1),
                        "edgecolor"_a = style::PARCEL_EDGE, "linewidth"_a = style::PARCEL_EDGE_WIDTH,
                        "zorder"_a = style::Z_PARCEL);
    }

    py::object centroid = target_geom.attr("centroid");
    py::object point_type = import_from("shapely.geometry", "Point");
    BoundaryContext ctx;
    ctx.ax = ax;
    ctx.target_geom = target_geom;
    ctx.point_type = point_type;
    ctx.scale = scale;
    ctx.fontsize = fontsize;
    ctx.centroid = point_xy(centroid);
    ctx.labels = &labels;
    ctx.number_short_legs = true;
    ctx.draw_dots = false;
    py::list schedule = draw_boundary(ctx, beacons);
    {
        // Every beacon's dot in one line of markers.
        py::list xs, ys;
        for (const core::Vec2& p : positions) {
            xs.append(p.x);
            ys.append(p.y);
        }
        ax.attr("plot")(xs, ys, "linestyle"_a = "none", "marker"_a = "o", "color"_a = "black",
                        "markersize"_a = style::BEACON_MARKER_SIZE, "zorder"_a = style::Z_BEACON_DOT);
    }

    draw_parcel_texts(ax, target, target_geom, centroid, scale, fontsize, labels);

    py::object scale_obj = int_from_integral(scale);
    globals::add_north_arrow()(ax);
    globals::add_scale_bar()(ax, scale_obj);
    // Texts are measured at the page's dpi: with the canvas's renderer for
    // a PNG (saving draws with it), with one of a single pixel for a PDF
    // (a page-sized pixel buffer would only be thrown away).
    py::object renderer = fmt == "png" ? fig.attr("canvas").attr("get_renderer")()
                                       : import_from("matplotlib.backends.backend_agg", "RendererAgg")(1, 1, dots);
    clear_scale_bar_unit(fig, ax, renderer);
    settle_labels(fig, ax, renderer, labels, target_geom);

    // ---- title block and tables ----------------------------------------------------------
    py::object dst = globals::DST_CRS();
    const std::string crs_name = text_of(dst.attr("name"));
    const std::string datum_name = text_of(dst.attr("datum").attr("name"));
    std::string epsg = "EPSG:26332";
    {
        py::object code = dst.attr("to_epsg")();
        if (!code.is_none()) epsg = "EPSG:" + text_of(code);
    }

    py::object area_val = get("area", py::none());
    double area_m2 = 0;
    if (area_val.is_none() || !plain_real(area_val, area_m2)) area_m2 = as_double(target_geom.attr("area"));

    std::string date_text;
    if (drawn_on.is_none()) {
        date_text = text_of(py::module_::import("datetime").attr("date").attr("today")().attr("isoformat")());
    } else if (py::hasattr(drawn_on, "isoformat")) {
        date_text = text_of(drawn_on.attr("isoformat")());
    } else {
        date_text = text_of(drawn_on);
    }
    auto or_dash = [&](py::handle v) { return v.is_none() ? std::string("-") : text_of(v); };
    py::object lga_v = lga.is_none() ? get("lga", py::none()) : lga;
    py::object district_v = district.is_none() ? get("district", py::none()) : district;

    std::vector<std::pair<std::string, bool>> lines{
        {"SURVEY PLAN", true},
        {text_of(target[py::str("name")]), true},
        {"LGA: " + or_dash(lga_v), false},
        {"District: " + or_dash(district_v), false},
        {"Area: " + fixed2(area_m2) + style::AREA_UNIT, false},
        {"Scale: " + core::scale_text(scale), false},
        {"Projection: " + crs_name + " (" + epsg + ")", false},
        {"Datum: " + datum_name, false},
        {"Date of drawing: " + date_text, false},
    };
    draw_title_block(page, layout.title_block, lines);

    py::list coordinates;
    std::vector<std::vector<std::string>> coordinate_rows;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::string e = fixed2(positions[i].x), n = fixed2(positions[i].y);
        coordinate_rows.push_back({names[i], e, n});
        py::dict row;
        row["beacon"] = names[i];
        row["easting"] = e;
        row["northing"] = n;
        coordinates.append(row);
    }
    const double linespacing = row_linespacing(fig, page, renderer);
    draw_table(page, linespacing, layout.coordinates, ("Beacon coordinates (" + epsg + ")").c_str(),
               core::COORDINATE_COLUMNS, coordinate_rows);

    std::vector<std::vector<std::string>> schedule_rows;
    py::list numbered;
    for (std::size_t i = 0; i < py::len(schedule); ++i) {
        py::dict entry = schedule[i];
        schedule_rows.push_back({std::to_string(i + 1), text_of(entry["from"]), text_of(entry["to"]),
                                 text_of(entry["bearing"]), text_of(entry["distance"])});
        py::dict row;
        row["number"] = i + 1;
        for (auto item : entry) row[item.first] = item.second;
        numbered.append(row);
    }
    // Rows the layout could not hold (a boundary too long for any paper)
    // are left out of the drawing, never drawn over the map.
    draw_table(page, linespacing, layout.schedule, "Schedule of short legs", core::SCHEDULE_COLUMNS, schedule_rows);

    py::object buf = globals::io().attr("BytesIO")();
    py::dict metadata;
    if (fmt == "pdf") {
        metadata["Title"] = "Survey plan of " + text_of(target[py::str("name")]);
        metadata["Creator"] = "kavu.plots";
        fig.attr("savefig")(buf, "format"_a = fmt, "dpi"_a = dots, "metadata"_a = metadata);
    } else {
        fig.attr("savefig")(buf, "format"_a = fmt, "dpi"_a = dots, "transparent"_a = false);
    }
    figure.close();

    py::dict result;
    result["content"] = buf.attr("getvalue")();
    result["format"] = fmt;
    result["paper"] = paper.name;
    result["orientation"] = paper.orientation;
    result["page_mm"] = py::make_tuple(paper.width_mm, paper.height_mm);
    result["map_frame_mm"] = py::make_tuple(f.x, f.y, f.w, f.h);
    result["scale"] = scale_obj;
    result["coordinates"] = coordinates;
    result["schedule"] = numbered;
    // False when the boundary is too long for the tables of any paper: the
    // map is drawn on A3 and the rows are left out rather than drawn over it.
    result["complete"] = layout.fits;
    return result;
}

}  // namespace kavu::plots
