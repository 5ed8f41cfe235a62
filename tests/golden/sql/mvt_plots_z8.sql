
    SELECT ST_AsMVT(mvt_data, 'plots', 4096, 'mvt_geom') AS mvt
    FROM (
        SELECT "ID", "PLOT_NO", "STATUS", "AREA_SYSTEM", "GENERAL_LU", "CADZONE", "DETAIL_LU", "file_no",
            "ID" AS feature_id,
            ST_AsMVTGeom(
                ST_SimplifyPreserveTopology("GEOMETRY", 250),
                ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857),
                4096,
                256,
                true
            ) AS mvt_geom
        FROM "GIS"."PLOT"
        WHERE 
        "GEOMETRY" && ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)
        AND ST_Intersects("GEOMETRY", ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857))
        
        ORDER BY ST_Area("GEOMETRY") DESC, ((("ID"::bigint & 4294967295) * 1640531527) & 4294967295), "ID"
        LIMIT 5000
    ) AS mvt_data
    WHERE mvt_data.mvt_geom IS NOT NULL;
    